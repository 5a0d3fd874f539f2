// Xlib, loaded when the global shortcuts first open the display rather than at every start
// (it brings xcb and four more libraries). These definitions stand in for the Xlib functions
// global_shortcut.cpp calls; without the library no display opens, which the shortcuts already
// report as a failure of their own.
#include <X11/XKBlib.h>
#include <X11/Xlib.h>

#include "platform/lazy_library.hpp"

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

// Called before any display exists, as the error handler is set around requests.
XErrorHandler XSetErrorHandler(XErrorHandler handler) {
  auto f = HALCYRA_LAZY_FUNCTION(x11(), XSetErrorHandler);
  return f ? f(handler) : nullptr;
}

void XSetIOErrorExitHandler(Display* display, XIOErrorExitHandler handler, void* data) {
  HALCYRA_LAZY_FUNCTION(x11(), XSetIOErrorExitHandler)(display, handler, data);
}

}  // extern "C"
