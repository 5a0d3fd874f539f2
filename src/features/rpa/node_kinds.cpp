#include "features/rpa/node_kinds.hpp"

#include <string>
#include <unordered_map>

namespace halcyra::rpa {

namespace {

const std::vector<NodeKindList>& lists() {
  static const std::vector<NodeKindList> kLists = {
      {1, "flow basics", {"start", "wait", "log", "assert", "condition", "probability"}},
      {2,
       "browser pages and elements",
       {"openPage",
        "newTab",
        "switchTab",
        "closeTab",
        "refreshPage",
        "goBack",
        "goForward",
        "waitPageLoad",
        "pageLoaded",
        "getPageInfo",
        "click",
        "clickText",
        "doubleClick",
        "hoverElement",
        "typeText",
        "pressKey",
        "selectDropdown",
        "selectByIndex",
        "selectContains",
        "setCheckbox",
        "scrollPage",
        "scrollToEdge",
        "scrollToPosition",
        "uploadFile",
        "injectJavascript",
        "getElementText",
        "getElementAttribute",
        "getElementHtml",
        "getElementCount",
        "elementExists",
        "waitElement",
        "extractTableData",
        "extractList",
        "screenshot",
        "savePageHtml",
        "getCookies",
        "listTabs"}},
      {3,
       "browser frames, element tree and cookies",
       {"handleDialog", "switchIframe", "switchToMain", "dragElement", "dragSlider",
        "getChildElements", "childAt", "parentElement", "adjacentElement", "setAttribute",
        "removeAttribute", "getStyle", "getElementRect", "getAllAttributes", "getSiblingElements",
        "setCookie", "clearCookies"}},
      {4,
       "browser extras",
       {"rightClick", "elementVisible", "elementIsTable", "scrollIntoView", "getSelectOptions",
        "getSelected", "getChecked", "stopPageLoad", "similarElements", "networkStart",
        "networkWait", "networkStop", "browserDownload", "hoverText", "pressHotkey",
        "saveElementImage", "waitNetworkIdle", "scrapePages"}},
      {5,
       "Android device",
       {"mobileTap",          "mobileLongPress",   "mobileSwipe",         "mobileInputText",
        "mobileKeyEvent",     "mobileLaunchApp",   "mobileStopApp",       "mobileInstallApp",
        "mobileUninstallApp", "mobileListApps",    "mobileCurrentApp",    "mobileScreenshot",
        "mobilePushFile",     "mobilePullFile",    "mobileShell",         "mobileDeviceInfo",
        "mobileOpenUrl",      "mobileSetVolume",   "mobileSetBrightness", "mobileSetClipboard",
        "mobileGetClipboard", "mobileClickImage",  "mobileWaitImage",     "mobileImageExists",
        "mobileClickText",    "mobileStartMirror", "mobileStopMirror"}},
      {6,
       "variables and time",
       {"setVariable", "incrementVariable", "typeConvert", "jsonParse", "jsonStringify",
        "randomNumber", "getTime", "timestampConvert", "timeDiff", "timeShift", "timeFormat",
        "timePart", "timeDescribe", "timeWeekday"}},
      {7, "text", {"stringConcat", "stringReplace",   "stringSplit",  "stringJoin",   "stringTrim",
                   "stringCase",   "stringSubstring", "stringLength", "regexExtract", "stringPad",
                   "htmlText",     "stringExtract",   "stringCut",    "stringStrip",  "regexTest",
                   "stringCount",  "urlParts",        "htmlMarkdown", "markdownHtml", "textFuzzy",
                   "textWildcard", "textLexical",     "textSlug",     "htmlLinks",    "htmlTexts",
                   "htmlTable",    "regexMatches",    "htmlEscape",   "htmlUnescape", "queryParse",
                   "queryBuild"}},
      {8,
       "lists",
       {"listCreate",      "listAppend", "listGet",     "listRemove",       "listLength",
        "listSort",        "listUnique", "listReverse", "listSlice",        "listFind",
        "listFilter",      "listMerge",  "listSum",     "listAverage",      "listMax",
        "listMin",         "listClear",  "listCount",   "listIntersection", "listDifference",
        "listShuffle",     "listChunk",  "listFlatten", "listInsert",       "listSet",
        "listRemoveValue", "listUnion",  "listSample",  "listCartesian",    "listRemoveEmpty",
        "listMap",         "listFormat", "listSortBy",  "listCosine",       "listTrim",
        "listFill",        "traceMine",  "gestureScore"}},
      {9,
       "dictionaries",
       {"dictCreate", "dictSet", "dictGet", "dictDelete", "dictKeys", "dictValues", "dictMerge",
        "dictHasKey", "dictGetPath", "dictInvert"}},
      {10,
       "dictionaries, extra",
       {"dictFlatten", "dictSort", "jsonQuery", "dictFilter", "dictMapValues", "dictCopy"}},
      {11,
       "tables",
       {"tableAddRow",        "tableAddColumn",  "tableSetCell",     "tableGetCell",
        "tableDeleteRow",     "tableClear",      "tableExport",      "csvText",
        "tableFind",          "tableFilter",     "tableSize",        "tableRenameColumn",
        "tableInsertRows",    "tableSort",       "tableUnique",      "tableDeleteColumn",
        "tableClearColumn",   "tableGetColumn",  "tableSlice",       "tableSetColumn",
        "tableGroup",         "tableEmptyRow",   "tableEmptyColumn", "tableFill",
        "tableMarkdown",      "tableLookup",     "tableDateFilter",  "tableRange",
        "tableEmptyCell",     "tableWriteRange", "tableDeleteRows",  "tableClearRange",
        "tableDeleteColumns", "tableTranspose",  "tableCopyRange",   "tableShiftCell",
        "tableSortRange"}},
      {12,
       "math and statistics",
       {"mathCalculate", "mathRound", "mathFloor", "mathCeil", "mathAbs", "mathSqrt", "mathClamp",
        "mathPercentage", "mathLog", "mathGcd", "mathRoot", "mathExpression", "pointDistance",
        "numberFormat", "numberFraction", "statMedian", "statVariance", "statStdev"}},
      {13,
       "math and statistics, extra",
       {"mathTrig", "mathExp", "mathLcm", "mathFactorial", "mathPermutation", "statMode",
        "statPercentile", "statNormalize", "statStandardize", "randomSeries"}},
      {14,
       "colours",
       {"rgbToHsv", "rgbToCmyk", "hexToCmyk", "hexToRgb", "rgbToHex", "hsvToRgb", "cmykToRgb",
        "parseRgb"}},
      {15,
       "encoding and hashing",
       {"md5Hash", "sha256Hash", "base64Encode", "base64Decode", "base64UrlEncode",
        "base64UrlDecode", "urlEncode", "urlDecode", "uuidGenerate", "randomPassword", "hexEncode",
        "hexDecode", "baseConvert", "shaHash"}},
      {16, "AES", {"aesEncrypt", "aesDecrypt"}},
      {17, "files and folders", {"listFiles",    "listFolders",    "listOnlyFiles", "fileSearch",
                                 "fileExists",   "folderExists",   "readTextFile",  "writeTextFile",
                                 "copyFile",     "moveFile",       "deleteFile",    "renameFile",
                                 "createFolder", "pathParts",      "pathJoin",      "absPath",
                                 "fileCreated",  "getFileInfo",    "fileHash",      "waitFile",
                                 "watchFile",    "armFileTrigger", "listExport"}},
      {18,
       "text encodings and Base64 files",
       {"decodeText", "encodeText", "fileToBase64", "base64ToFile", "dataUrl"}},
      {19,
       "file and text comparison",
       {"fileHashCompare", "fileDiff", "folderDiff", "textDiff", "textContext"}},
      {20, "spreadsheets and CSV", {"readExcel", "writeExcel", "readCsv", "writeCsv", "csvParse"}},
      {21,
       "spreadsheet cells and addresses",
       {"excelListSheets", "excelReadCell", "excelWriteCell", "excelAppendRow", "excelUsedRows",
        "excelFormula", "columnLetter", "columnNumber", "cellAddress", "rangeAddress",
        "addressList"}},
      {22,
       "spreadsheet ranges and layout",
       {"excelReadRange", "excelWriteRange", "excelMergeCells", "excelSetColumnWidth",
        "excelSetRowHeight", "excelReadFormula"}},
      {23,
       "external database and capture tools",
       {"sqlServerQuery", "oracleQuery", "drissionPageRun", "networkProxyCapture"}},
      {24,
       "documents, FTP, mail and table service",
       {"wordRead", "wordWrite", "pdfText", "pdfWrite", "ftpList", "ftpDownload", "ftpUpload",
        "smtpSend", "imapReceive", "feishuRecords"}},
      {25,
       "messaging and scraping services",
       {"feishuCreateRecord", "onebotSend", "firecrawlScrape"}},
      {26, "zip archives", {"zipCompress", "zipExtract"}},
      {27,
       "images",
       {"imageResize", "imageCrop", "imageRotate", "imageFlip", "imageGrayscale", "imageBlur",
        "imageSharpen", "imageBrightness", "imageContrast", "imageThumbnail", "imageConvert",
        "imageInfo", "imageLocate"}},
      {28,
       "images, extra",
       {"imageRound", "imageMerge", "imageCutout", "imageSaturate", "imageFilter", "imageCompress",
        "imageWatermark"}},
      {29, "HTTP", {"httpRequest", "downloadFile"}},
      {30, "SSH", {"sshExec", "sshUpload", "sshDownload"}},
      {31,
       "notifications",
       {"notifyWebhook", "notifyDingtalk", "notifyWecom", "notifyFeishu", "notifyDiscord",
        "notifySlack", "notifyTelegram", "notifyBark", "notifyServerChan", "notifyPushPlus",
        "notifyNtfy", "notifyGotify", "notifyPushbullet", "notifyPushover"}},
      {32,
       "databases",
       {"sqliteQuery", "sqliteExecute", "mysqlQuery", "mysqlExecute", "postgresQuery",
        "postgresExecute", "redisGet", "redisSet", "redisDel", "redisHGet", "redisHSet"}},
      {33, "MongoDB", {"mongoFind", "mongoInsert"}},
      {34, "scripts and commands", {"jsScript", "pythonScript", "runCommand"}},
      {35,
       "system, desktop and dialogs",
       {"setClipboard",    "getClipboard",   "clipboardHtml",     "clearClipboard",
        "clipboardFile",   "clipboardFiles", "pasteClipboard",    "openPath",
        "printFile",       "listPrinters",   "printerJobs",       "lockScreen",
        "getEnv",          "systemInfo",     "desktopNotify",     "playSound",
        "speakText",       "playAudio",      "desktopScreenshot", "regionScreenshot",
        "mousePosition",   "screenSize",     "screenList",        "windowList",
        "frontWindow",     "windowRect",     "windowScreenshot",  "listProcesses",
        "processRunning",  "processPid",     "stopProcess",       "desktopApps",
        "appPath",         "launchApp",      "quitApp",           "desktopActivate",
        "desktopType",     "desktopFind",    "desktopClick",      "currentDir",
        "userName",        "dialogMessage",  "dialogInput",       "dialogPickFile",
        "dialogPickFolder"}},
      {36,
       "real input, windows, UI automation and screen images",
       {"realMouseMove",
        "realMouseClick",
        "realMouseDrag",
        "realMouseScroll",
        "realKeyPress",
        "realHotkey",
        "realType",
        "windowActivate",
        "windowMove",
        "windowResize",
        "windowMinimize",
        "windowMaximize",
        "windowRestore",
        "windowAlwaysOnTop",
        "desktopControlTree",
        "desktopControlProperties",
        "desktopWaitControl",
        "desktopControlClick",
        "desktopControlInput",
        "desktopControlSelect",
        "screenImageClick",
        "screenImageWait",
        "screenImageExists",
        "screenImageHover",
        "screenImageDrag",
        "captchaImageOcr",
        "sliderCaptchaDrag"}},
      {37,
       "media and QR codes",
       {"mediaConvert", "mediaExtractFrame", "mediaExtractAudio", "mediaProbe", "mediaToGif",
        "mediaBurnSubtitles", "mediaSetVolume", "mediaRecordScreen", "mediaDownload", "qrGenerate",
        "qrDecode"}},
      {38,
       "PDF",
       {"pdfPageCount", "pdfMerge", "pdfSplit", "pdfRotate", "pdfMetadata", "pdfDecrypt",
        "pdfEncrypt"}},
      {39, "reports", {"exportExecutionLog", "allureGenerateReport"}},
      {40,
       "Word documents, extra",
       {"wordReadTables", "wordReplace", "wordAddHyperlink", "wordConvert"}},
      {41,
       "triggers",
       {"armIntervalTrigger", "armCronTrigger", "armHotkeyTrigger", "armWebhookTrigger"}},
      {42,
       "AI",
       {"aiChat", "aiExtract", "aiClassify", "aiSummarize", "aiTranslate", "aiVision",
        "aiSentiment", "aiPolish", "aiExpand", "aiReduce", "imageOcr", "aiRoute", "aiJson",
        "aiDedupe"}},
  };
  return kLists;
}

const std::unordered_map<std::string_view, int>& list_index() {
  static const std::unordered_map<std::string_view, int> kIndex = [] {
    std::unordered_map<std::string_view, int> index;
    for (const auto& list : lists())
      for (std::string_view kind : list.kinds) index.emplace(kind, list.number);
    return index;
  }();
  return kIndex;
}

constexpr std::string_view kBranchExits[] = {"true", "false"};
constexpr std::string_view kLoopExits[] = {"body", "done"};
constexpr std::string_view kTryExits[] = {"try", "catch", "done"};

}  // namespace

std::span<const NodeKindList> node_kind_lists() { return lists(); }

std::optional<int> node_kind_list_of(std::string_view kind) {
  auto it = list_index().find(kind);
  if (it == list_index().end()) return std::nullopt;
  return it->second;
}

FlowKind node_flow_kind(std::string_view kind) {
  static const std::unordered_map<std::string_view, FlowKind> kExplicit = {
      {"end", FlowKind::kTerminal},          {"breakLoop", FlowKind::kTerminal},
      {"continueLoop", FlowKind::kTerminal}, {"stopWorkflow", FlowKind::kTerminal},
      {"runWorkflow", FlowKind::kPlain},     {"condition", FlowKind::kBranch},
      {"regexTest", FlowKind::kBranch},      {"pageLoaded", FlowKind::kBranch},
      {"fileExists", FlowKind::kBranch},     {"folderExists", FlowKind::kBranch},
      {"dictHasKey", FlowKind::kBranch},     {"elementExists", FlowKind::kBranch},
      {"elementVisible", FlowKind::kBranch}, {"elementIsTable", FlowKind::kBranch},
      {"processRunning", FlowKind::kBranch}, {"mobileImageExists", FlowKind::kBranch},
      {"screenImageExists", FlowKind::kBranch}, {"probability", FlowKind::kBranch},
      {"textWildcard", FlowKind::kBranch},   {"aiRoute", FlowKind::kBranch},
      {"loop", FlowKind::kLoop},             {"foreach", FlowKind::kLoop},
      {"whileLoop", FlowKind::kLoop},        {"foreachDict", FlowKind::kLoop},
      {"tryCatch", FlowKind::kTry},
  };
  if (auto it = kExplicit.find(kind); it != kExplicit.end()) return it->second;
  return node_kind_list_of(kind) ? FlowKind::kPlain : FlowKind::kUnsupported;
}

std::span<const std::string_view> flow_kind_exits(FlowKind kind) {
  switch (kind) {
    case FlowKind::kBranch: return kBranchExits;
    case FlowKind::kLoop: return kLoopExits;
    case FlowKind::kTry: return kTryExits;
    default: return {};
  }
}

bool is_loop_kind(std::string_view kind) {
  return kind == "loop" || kind == "foreach" || kind == "whileLoop" || kind == "foreachDict";
}

bool rpa_is_identifier(std::string_view text) {
  if (text.empty()) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(text[0])) return false;
  for (char c : text.substr(1))
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

}  // namespace halcyra::rpa
