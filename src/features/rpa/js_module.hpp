// The boundary of the JavaScript module (SpiderMonkey), a shared library of its own that
// nodes_js.cpp loads the first time a jsScript node runs: plain C over UTF-8 texts.
#pragma once

extern "C" {

// Asked now and then while a script runs: nonzero lets it go on, zero ends it at once.
typedef int (*HalcyraJsKeepGoing)(void* context);

// Runs `prelude` and then `script` in a fresh engine with the standard built-ins. Answers 0
// with *value (the completion value as JSON text, "null" for undefined) and *vars (the text of
// JSON.stringify(vars), or null when that gave undefined). Otherwise *error holds the engine's
// text and the answer names the step: 1 the prelude, 2 the script (also when keep_going
// ended it: *error is then empty), 3 the completion value's JSON, 4 reading vars. Every text
// is malloc'd.
typedef int (*HalcyraJsRun)(const char* prelude, const char* script, HalcyraJsKeepGoing keep_going,
                            void* context, char** value, char** vars, char** error);
}

#define HALCYRA_JS_RUN_NAME "halcyra_js_run_v1"
