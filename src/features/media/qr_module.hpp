// The boundary of the QR-code module (zxing-cpp), a shared library of its own that qr.cpp
// loads the first time a code is read or written: plain C functions over grey pixels.
#pragma once

#include <cstddef>

extern "C" {

// Searches an 8-bit grey picture for QR codes and decodes the first. Answers 0 with *text
// (UTF-8, malloc'd) when one was decoded, 1 when none was found, 2 with *error (malloc'd)
// when the first found could not be decoded.
typedef int (*HalcyraQrDecode)(const unsigned char* grey, int width, int height, char** text,
                               char** error);
// Draws text as a QR code of about size × size grey pixels (0 black, 255 white), quiet zone
// included. Answers 0 with *grey (malloc'd) and its size, else 2 with *error (malloc'd).
typedef int (*HalcyraQrEncode)(const char* text, int size, unsigned char** grey, int* width,
                               int* height, char** error);
// The module matrix of text as a QR code at an error-correction level (the writer's 0..8 scale)
// with no quiet zone: *modules (malloc'd) holds size × size bytes, 1 for a dark module. Answers
// 0, else 2 with *error (malloc'd).
typedef int (*HalcyraQrModules)(const char* text, int ecc_level, unsigned char** modules,
                                int* size, char** error);
}

#define HALCYRA_QR_MODULES_NAME "halcyra_qr_modules_v1"
#define HALCYRA_QR_DECODE_NAME "halcyra_qr_decode_v1"
#define HALCYRA_QR_ENCODE_NAME "halcyra_qr_encode_v1"
