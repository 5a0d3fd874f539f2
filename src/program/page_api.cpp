#include "program/page_api.hpp"

#include <optional>
#include <string>

#include "util/text.hpp"

namespace halcyra::program {

namespace {

constexpr std::string_view kScript = R"JS((function () {
  'use strict';
  if (window.ferrowind) return;
  // In a native window the host hands over its message channel just before this script runs;
  // in a browser there is none and the bridge of the page's own origin carries the calls.
  var channel = window.__FERROWIND_CHANNEL__;
  if (channel) { try { delete window.__FERROWIND_CHANNEL__; } catch (e) {} }
  var label = channel ? channel.label : 'main';
  var pending = new Map();
  var nextId = 1;

  function bytesToBase64(args) {
    var bytes = args instanceof ArrayBuffer ? new Uint8Array(args)
        : new Uint8Array(args.buffer, args.byteOffset, args.byteLength);
    var text = '';
    for (var i = 0; i < bytes.length; i += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }

  // "ID\nHEAD\nARGUMENTS": the call's number, its own fields ({cmd, bytes}) and the arguments'
  // JSON text apart from them, which the back end reads as the bridge reads a body. Neither
  // JSON text holds a line break of its own.
  function invokeOverChannel(name, args) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      var head = { cmd: String(name) };
      var text = '';
      if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) head.bytes = bytesToBase64(args);
      else text = JSON.stringify(args === undefined ? {} : args);
      var message = id + '\n' + JSON.stringify(head) + '\n' + (text === undefined ? '' : text);
      pending.set(id, { resolve: resolve, reject: reject });
      channel.post(message);
    });
  }

  function readReply(response) {
    return response.text().then(function (text) {
      var value = null;
      if (text !== '') {
        try { value = JSON.parse(text); } catch (e) { value = text; }
      }
      if (!response.ok) throw value;
      return value;
    });
  }

  function invoke(name, args) {
    if (channel) return invokeOverChannel(name, args);
    var headers = { 'x-window-label': label };
    var body;
    if (args instanceof ArrayBuffer || ArrayBuffer.isView(args)) {
      headers['Content-Type'] = 'application/octet-stream';
      body = args;
    } else {
      headers['Content-Type'] = 'application/json';
      body = JSON.stringify(args === undefined ? {} : args);
    }
    return fetch('/invoke/' + encodeURIComponent(name), {
      method: 'POST', headers: headers, body: body,
      credentials: 'same-origin', cache: 'no-store', redirect: 'error'
    }).then(readReply);
  }

  // One event stream per page, opened by the first listen; each listen resolves once the
  // stream is open, so that events emitted after it are not missed.
  var handlers = new Map();
  var source = null;
  var opened = null;

  function deliver(frame) {
    var set = handlers.get(frame.event);
    if (!set) return;
    Array.from(set).forEach(function (handler) {
      try { handler({ event: frame.event, payload: frame.payload }); } catch (e) {
        setTimeout(function () { throw e; });
      }
    });
  }

  function openStream() {
    if (opened) return opened;
    if (channel) return opened = Promise.resolve();
    opened = new Promise(function (resolve, reject) {
      source = new EventSource('/events?label=' + encodeURIComponent(label));
      source.onopen = function () { resolve(); };
      source.onerror = function () {
        if (source.readyState === EventSource.CLOSED) {
          opened = null;
          reject('the event stream closed');
        }
      };
      source.onmessage = function (message) {
        var frame;
        try { frame = JSON.parse(message.data); } catch (e) { return; }
        deliver(frame);
      };
    });
    return opened;
  }

  function listen(event, handler) {
    if (typeof handler !== 'function') return Promise.reject('handler must be a function');
    var set = handlers.get(event);
    if (!set) handlers.set(event, set = new Set());
    var entry = function (e) { handler(e); };
    set.add(entry);
    return openStream().then(function () {
      return function unlisten() {
        set.delete(entry);
        if (set.size === 0 && handlers.get(event) === set) handlers.delete(event);
      };
    });
  }

  if (channel) {
    // What the host evaluates in the page: answers to calls, and events.
    Object.defineProperty(window, '__FERROWIND_HOST__', {
      value: Object.freeze({
        // A large answer comes as parts of its JSON text, then a reply that says so.
        part: function (id, text) {
          var call = pending.get(id);
          if (call) (call.parts || (call.parts = [])).push(text);
        },
        reply: function (id, ok, value, inParts) {
          var call = pending.get(id);
          if (!call) return;
          pending.delete(id);
          if (inParts) {
            try { value = JSON.parse((call.parts || []).join('')); } catch (e) {
              call.reject(String(e));
              return;
            }
          }
          if (ok) call.resolve(value); else call.reject(value);
        },
        event: deliver
      }),
      writable: false, configurable: false
    });
  }

  Object.defineProperty(window, 'ferrowind', {
    value: Object.freeze({ invoke: invoke, listen: listen, label: label }),
    writable: false, configurable: false
  });
})();
)JS";

}  // namespace

std::string_view page_api_script() {
  return kScript;
}

namespace {

// Where the opening tag that starts with `name` ("<head") ends, just past its '>'; none when
// the page has no such tag ("<header" is not "<head").
std::optional<std::size_t> after_tag(std::string_view html, std::string_view name) {
  for (std::size_t i = html.find('<'); i != std::string_view::npos; i = html.find('<', i + 1)) {
    std::string_view rest = html.substr(i);
    if (!util::starts_with_ascii_case_insensitive(rest, name)) continue;
    if (rest.size() > name.size() && rest[name.size()] != '>' && rest[name.size()] != ' ' &&
        rest[name.size()] != '\t' && rest[name.size()] != '\n' && rest[name.size()] != '\r')
      continue;
    std::size_t close = html.find('>', i);
    if (close == std::string_view::npos) return std::nullopt;
    return close + 1;
  }
  return std::nullopt;
}

}  // namespace

std::string with_page_api(std::string_view html) {
  std::string tag = "<script src=\"";
  tag += kPageApiPath;
  tag += "\"></script>";
  // Inside the head, else right after <html> or the doctype: never before the doctype, which
  // would put the page in quirks mode.
  std::size_t at = 0;
  if (auto head = after_tag(html, "<head"))
    at = *head;
  else if (auto root = after_tag(html, "<html"))
    at = *root;
  else if (auto doctype = after_tag(html, "<!doctype"))
    at = *doctype;
  std::string out;
  out.reserve(html.size() + tag.size());
  out.append(html.substr(0, at));
  out += tag;
  out.append(html.substr(at));
  return out;
}

namespace {

constexpr std::string_view kNoFrontendPage = R"(<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>Halcyra: no front end</title>
<style>body{font-family:sans-serif;max-width:40em;margin:3em auto;padding:0 1em;line-height:1.5}
code{background:#eee;padding:0 .3em}</style></head>
<body>
<h1>No front end is packed into this build</h1>
<p>The back end is running, but this build of ferrowind carries no front-end files to show.</p>
<p>To give it one, either</p>
<ul>
<li>start it with <code>HALCYRA_FRONTEND_URL</code> set to the address of a running front end,
for example <code>HALCYRA_FRONTEND_URL=http://127.0.0.1:3000 ferrowind</code>, or</li>
<li>configure the build with <code>HALCYRA_FRONTEND_DIR</code> naming the front end's built files
(<code>cmake -DHALCYRA_FRONTEND_DIR=/path/to/front-end/out ...</code>) and build again, so they
are packed into the program.</li>
</ul>
</body>
</html>
)";

// The same for a browser: the bridge serves only what the build packs, so packing is the way.
constexpr std::string_view kNoFrontendBrowserPage = R"(<!DOCTYPE html>
<html lang="en">
<head><meta charset="utf-8"><title>Halcyra: no front end</title>
<style>body{font-family:sans-serif;max-width:40em;margin:3em auto;padding:0 1em;line-height:1.5}
code{background:#eee;padding:0 .3em}</style></head>
<body>
<h1>No front end is packed into this build</h1>
<p>The back end is running, but this build of ferrowind carries no front-end files to show,
and its bridge serves a browser only the files it packs.</p>
<p>To give it one, configure the build with <code>HALCYRA_FRONTEND_DIR</code> naming the folder
of the front end's built files (<code>cmake -DHALCYRA_FRONTEND_DIR=/path/to/front-end/out ...</code>),
build again and start it again: the files are then packed into the program and served here.</p>
<p>A page served from another address cannot call this bridge: it answers only pages of its
own address. A front end served from elsewhere (a development server) is shown by the desktop
window instead: start <code>ferrowind</code> with <code>HALCYRA_FRONTEND_URL</code> set to its
address. Scripts and programs call the bridge with the token that <code>bridge.json</code> in
the data folder holds.</p>
</body>
</html>
)";

}  // namespace

std::string_view no_frontend_page() { return kNoFrontendPage; }
std::string_view no_frontend_browser_page() { return kNoFrontendBrowserPage; }

}  // namespace halcyra::program
