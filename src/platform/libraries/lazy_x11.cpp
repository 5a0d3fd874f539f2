// Xlib, loaded when the global shortcuts (or a window close request) first open the display
// rather than at every start (it brings xcb and four more libraries). These definitions stand
// in for the Xlib functions global_shortcut.cpp and window_close.cpp call; without the library
// no display opens, which both already treat as a failure of their own.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include "platform/libraries/lazy_library.hpp"

namespace {

const halcyra::platform::LazyLibrary& x11() {
  static const halcyra::platform::LazyLibrary library("libX11.so.6");
  return library;
}

}  // namespace

extern "C" {

Display* XOpenDisplay(const char* name) {
  auto f = HALCYRA_LAZY_FUNCTION(x11(), XOpenDisplay);
  return f ? f(name) : nullptr;
}

// The rest run only on a display XOpenDisplay gave, so the library is there.
int XCloseDisplay(Display* display) {
  return HALCYRA_LAZY_FUNCTION(x11(), XCloseDisplay)(display);
}

int XFlush(Display* display) {
  return HALCYRA_LAZY_FUNCTION(x11(), XFlush)(display);
}

int XSync(Display* display, Bool discard) {
  return HALCYRA_LAZY_FUNCTION(x11(), XSync)(display, discard);
}

int XPending(Display* display) {
  return HALCYRA_LAZY_FUNCTION(x11(), XPending)(display);
}

int XNextEvent(Display* display, XEvent* event) {
  return HALCYRA_LAZY_FUNCTION(x11(), XNextEvent)(display, event);
}

int XSelectInput(Display* display, Window window, long mask) {
  return HALCYRA_LAZY_FUNCTION(x11(), XSelectInput)(display, window, mask);
}

KeyCode XKeysymToKeycode(Display* display, KeySym keysym) {
  return HALCYRA_LAZY_FUNCTION(x11(), XKeysymToKeycode)(display, keysym);
}

XModifierKeymap* XGetModifierMapping(Display* display) {
  return HALCYRA_LAZY_FUNCTION(x11(), XGetModifierMapping)(display);
}

int XFreeModifiermap(XModifierKeymap* map) {
  return HALCYRA_LAZY_FUNCTION(x11(), XFreeModifiermap)(map);
}

int XGrabKey(Display* display, int keycode, unsigned int modifiers, Window window, Bool owner,
             int pointer_mode, int keyboard_mode) {
  return HALCYRA_LAZY_FUNCTION(x11(), XGrabKey)(display, keycode, modifiers, window, owner,
                                                pointer_mode, keyboard_mode);
}

int XUngrabKey(Display* display, int keycode, unsigned int modifiers, Window window) {
  return HALCYRA_LAZY_FUNCTION(x11(), XUngrabKey)(display, keycode, modifiers, window);
}

Bool XkbSetDetectableAutoRepeat(Display* display, Bool detectable, Bool* supported) {
  return HALCYRA_LAZY_FUNCTION(x11(), XkbSetDetectableAutoRepeat)(display, detectable, supported);
}

// Window close requests (window_close.cpp).
Atom XInternAtom(Display* display, const char* name, Bool only_if_exists) {
  return HALCYRA_LAZY_FUNCTION(x11(), XInternAtom)(display, name, only_if_exists);
}

Status XQueryTree(Display* display, Window window, Window* root, Window* parent,
                  Window** children, unsigned int* count) {
  return HALCYRA_LAZY_FUNCTION(x11(), XQueryTree)(display, window, root, parent, children, count);
}

int XGetWindowProperty(Display* display, Window window, Atom property, long offset, long length,
                       Bool remove, Atom type, Atom* actual_type, int* actual_format,
                       unsigned long* count, unsigned long* after, unsigned char** data) {
  return HALCYRA_LAZY_FUNCTION(x11(), XGetWindowProperty)(display, window, property, offset,
                                                          length, remove, type, actual_type,
                                                          actual_format, count, after, data);
}

int XFree(void* data) {
  return HALCYRA_LAZY_FUNCTION(x11(), XFree)(data);
}

Status XSendEvent(Display* display, Window window, Bool propagate, long mask, XEvent* event) {
  return HALCYRA_LAZY_FUNCTION(x11(), XSendEvent)(display, window, propagate, mask, event);
}

// Called before any display exists, as the error handler is set around requests.
XErrorHandler XSetErrorHandler(XErrorHandler handler) {
  auto f = HALCYRA_LAZY_FUNCTION(x11(), XSetErrorHandler);
  return f ? f(handler) : nullptr;
}

void XSetIOErrorExitHandler(Display* display, XIOErrorExitHandler handler, void* data) {
  HALCYRA_LAZY_FUNCTION(x11(), XSetIOErrorExitHandler)(display, handler, data);
}

}  // extern "C"
