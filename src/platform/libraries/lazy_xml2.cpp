// libxml2, loaded the first time an XML document is read (xml_stream.cpp). These definitions
// stand in for the functions the stream reader calls; without the library the reader cannot
// be made and says so.
#include <libxml/parser.h>
#include <libxml/xmlreader.h>

#include "platform/libraries/lazy_forward.hpp"

HALCYRA_LAZY_LIBRARY("libxml2.so.2")

extern "C" {

FWD_VOID(xmlInitParser, (void), ())
FWD(xmlTextReaderPtr, xmlReaderForIO,
    (xmlInputReadCallback ioread, xmlInputCloseCallback ioclose, void* ioctx, const char* URL,
     const char* encoding, int options),
    (ioread, ioclose, ioctx, URL, encoding, options), nullptr)
FWD_VOID(xmlFreeTextReader, (xmlTextReaderPtr r), (r))
FWD_VOID(xmlTextReaderSetStructuredErrorHandler,
         (xmlTextReaderPtr r, xmlStructuredErrorFunc f, void* arg), (r, f, arg))
FWD(int, xmlTextReaderRead, (xmlTextReaderPtr r), (r), -1)
FWD(int, xmlTextReaderNodeType, (xmlTextReaderPtr r), (r), -1)
FWD(const xmlChar*, xmlTextReaderConstLocalName, (xmlTextReaderPtr r), (r), nullptr)
FWD(const xmlChar*, xmlTextReaderConstValue, (xmlTextReaderPtr r), (r), nullptr)
FWD(const xmlChar*, xmlTextReaderConstName, (xmlTextReaderPtr r), (r), nullptr)
FWD(const xmlChar*, xmlTextReaderConstNamespaceUri, (xmlTextReaderPtr r), (r), nullptr)
FWD(int, xmlTextReaderStandalone, (xmlTextReaderPtr r), (r), -1)
FWD(int, xmlTextReaderIsEmptyElement, (xmlTextReaderPtr r), (r), -1)
FWD(int, xmlTextReaderDepth, (xmlTextReaderPtr r), (r), -1)
FWD(int, xmlTextReaderMoveToFirstAttribute, (xmlTextReaderPtr r), (r), -1)
FWD(int, xmlTextReaderMoveToNextAttribute, (xmlTextReaderPtr r), (r), -1)
FWD(int, xmlTextReaderIsNamespaceDecl, (xmlTextReaderPtr r), (r), -1)
FWD(int, xmlTextReaderMoveToElement, (xmlTextReaderPtr r), (r), -1)

}  // extern "C"
