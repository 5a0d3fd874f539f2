// The script that gives every page of the application's own origin `window.ferrowind`:
// `invoke(name, args)` (a promise of the result, rejected with the rejection value; raw bytes
// when args is an ArrayBuffer or a typed array), `listen(event, handler)` (a promise of an
// unlisten function; the handler gets {event, payload}) and `label`, the calling window's.
//
// In a native window it speaks over the channel the window host hands it
// (window.__FERROWIND_CHANNEL__, {label, post(text)}): each call posts its number, a line, the
// head {"cmd"} (or {"cmd","bytes"}, base64), a line, then the arguments' text, so a call whose
// arguments cannot be read is still answered by its number; the host answers by evaluating __FERROWIND_HOST__.reply(id, ok, value)
// and delivers events with __FERROWIND_HOST__.event({event, payload}).
// Over the bridge it calls POST /invoke/NAME and reads GET /events of its own origin, carried
// by the session cookie the launch address set: no token is in the script or the page.
#pragma once

#include <string_view>

namespace halcyra::program {

// Where the bridge serves the script; every HTML page it serves loads it first.
inline constexpr std::string_view kPageApiPath = "/__ferrowind/ipc.js";

// The script's text.
std::string_view page_api_script();

// The page shown in place of the front end when the build packs none and none is given by
// address: what the back end is and how to give it one. The windows show it for every page.
std::string_view no_frontend_page();
// The bridge's page for "/" and "/index.html" then: what works for a browser (packing the
// front end into the build).
std::string_view no_frontend_browser_page();

// The HTML page with the script's <script> element placed before the page's own scripts:
// right after the opening <head> tag, else at the start.
std::string with_page_api(std::string_view html);

}  // namespace halcyra::program
