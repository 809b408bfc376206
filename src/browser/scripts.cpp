// The scripts every page receives and the ones the panel sends to drive it.

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "browser/panel.h"

namespace kolu::browser {

std::string JSString(std::string_view text) {
  const std::string valid = base::ToValidUTF8(text);
  // ensure_ascii is false, so non-ASCII text stays raw UTF-8 and U+2028 and U+2029 arrive as
  // three-byte sequences matched below.
  std::string out = nlohmann::json(valid).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string safe;
  safe.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    const char c = out[i];
    if (c == '<')
      safe += "\\u003c";
    else if (c == '>')
      safe += "\\u003e";
    else if (c == '&')
      safe += "\\u0026";
    else if (out.compare(i, 3, "\xE2\x80\xA8") == 0)
      safe += "\\u2028", i += 2;
    else if (out.compare(i, 3, "\xE2\x80\xA9") == 0)
      safe += "\\u2029", i += 2;
    else
      safe += c;
  }
  return safe;
}

// Installs console and error capture once per window, guarded by __koluTelemetryInstalled. log,
// info, warn and error are wrapped so that each call records a joined message and then calls the
// original. Uncaught errors and unhandled rejections go to __koluErrors. Both lists keep at most
// 200 entries, dropping the oldest, and every recorder swallows its own exceptions so page code is
// never disturbed.
std::string ConsoleScript() {
  return R"JS((function(){
if (window.__koluTelemetryInstalled) return true;
window.__koluTelemetryInstalled = true;
var logs = window.__koluConsoleLogs = window.__koluConsoleLogs || [];
var errs = window.__koluErrors = window.__koluErrors || [];
function push(list, item){ list.push(item); while (list.length > 200) list.shift(); }
function text(a){ if (typeof a === 'string') return a; try { var j = JSON.stringify(a); if (j !== undefined) return j; } catch (e) {} return String(a); }
['log','info','warn','error'].forEach(function(level){
  var prev = console[level];
  if (typeof prev !== 'function') return;
  console[level] = function(){
    try { push(logs, {level: level, message: Array.prototype.map.call(arguments, text).join(' '), timestamp: Date.now()}); } catch (e) {}
    return prev.apply(this, arguments);
  };
});
window.addEventListener('error', function(ev){
  try { push(errs, {message: ev.message || String(ev), source: ev.filename || '', line: ev.lineno || 0, col: ev.colno || 0,
    stack: (ev.error && ev.error.stack) ? String(ev.error.stack) : '', timestamp: Date.now()}); } catch (e) {}
});
window.addEventListener('unhandledrejection', function(ev){
  try { var r = ev ? ev.reason : undefined;
    var msg = (r && r.message) ? String(r.message) : (r !== undefined && r !== null ? String(r) : 'Unhandled promise rejection');
    push(errs, {message: msg, source: 'unhandledrejection', line: 0, col: 0, stack: (r && r.stack) ? String(r.stack) : '', timestamp: Date.now()}); } catch (e) {}
});
return true;
})())JS";
}

// Tracks failed requests in the top frame only, returning false inside iframes. fetch and
// XMLHttpRequest are wrapped so that __kvtActiveRequests counts requests in flight, and fetch
// responses of 400 or more, rejected fetches other than aborts, and XHRs ending with status 400 or
// more or 0 (unless aborted) are appended to __kvtNetworkFailures, capped at 256. URLs are
// scrubbed with the same name list that scrub.cpp uses: URL parsing when possible, regexes
// otherwise.
std::string NetworkScript() {
  return R"JS((function(){
if (window.top !== window) return false;
if (window.__kvtNetworkHooksInstalled) return true;
window.__kvtNetworkHooksInstalled = true;
if (!window.__kvtNetworkFailures) window.__kvtNetworkFailures = [];
if (typeof window.__kvtActiveRequests !== 'number') window.__kvtActiveRequests = 0;
var NAMES = ['token','access_token','id_token','refresh_token','api_key','apikey','key','secret','password','passwd','sig','signature','code','auth','session'];
var ALT = NAMES.join('|');
var QRE = new RegExp('([?&](?:' + ALT + ')=)[^&#]*', 'gi');
var FRE = new RegExp('([#&](?:' + ALT + ')=)[^&]*', 'gi');
var URE = /(https?:\/\/)[^\/@\s]+@/gi;
function scrub(v){
  var t = v === undefined || v === null ? '' : String(v);
  if (!t) return '';
  try {
    var u = new URL(t, location.href && location.href !== 'about:blank' ? location.href : 'http://localhost/');
    if (u.username || u.password) { u.username = '[REDACTED]'; u.password = '[REDACTED]'; }
    var seen = {};
    var keys = []; u.searchParams.forEach(function(_, k){ keys.push(k); });
    keys.forEach(function(k){ if (NAMES.indexOf(k.toLowerCase()) >= 0 && !seen[k]) { seen[k] = 1; u.searchParams.set(k, '[REDACTED]'); } });
    if (u.hash.length > 1) u.hash = u.hash.replace(FRE, '$1[REDACTED]');
    return u.toString();
  } catch (e) {
    return t.replace(QRE, '$1[REDACTED]').replace(FRE, '$1[REDACTED]').replace(URE, '$1[REDACTED]@');
  }
}
function push(item){ var l = window.__kvtNetworkFailures; l.push(item); while (l.length > 256) l.shift(); }
function down(){ window.__kvtActiveRequests = Math.max(0, (window.__kvtActiveRequests || 0) - 1); }
if (typeof window.fetch === 'function') {
  var prevFetch = window.fetch;
  window.fetch = function(input, init){
    var started = Date.now(), url = '', method = 'GET';
    try {
      url = typeof input === 'string' ? input : (input && input.url) ? input.url : String(input);
      method = String((init && init.method) || (input && input.method) || 'GET').toUpperCase();
    } catch (e) {}
    window.__kvtActiveRequests = (window.__kvtActiveRequests || 0) + 1;
    var aborted = function(err){
      try { return (err && err.name === 'AbortError') || (init && init.signal && init.signal.aborted) || (input && input.signal && input.signal.aborted); } catch (e) { return false; }
    };
    return prevFetch.apply(this, arguments).then(function(resp){
      down();
      try { if (resp && typeof resp.status === 'number' && resp.status >= 400)
        push({transport: 'fetch', method: method, url: scrub(url), status: resp.status, status_text: resp.statusText || '', error: null,
              duration_ms: Math.max(0, Date.now() - started), timestamp_ms: Date.now()}); } catch (e) {}
      return resp;
    }, function(err){
      down();
      try { if (!aborted(err)) push({transport: 'fetch', method: method, url: scrub(url), status: 0, status_text: '',
              error: (err && err.message) ? String(err.message) : (err ? String(err) : 'fetch_failed'),
              duration_ms: Math.max(0, Date.now() - started), timestamp_ms: Date.now()}); } catch (e) {}
      throw err;
    });
  };
}
if (typeof window.XMLHttpRequest === 'function' && window.XMLHttpRequest.prototype) {
  var proto = window.XMLHttpRequest.prototype, prevOpen = proto.open, prevSend = proto.send, prevAbort = proto.abort;
  proto.open = function(method, url){
    try {
      this.__kvtMeta = {method: String(method || 'GET').toUpperCase(), url: String(url), started: 0, aborted: false, active: false};
      if (!this.__kvtLoadHooked) {
        this.__kvtLoadHooked = true;
        var xhr = this;
        this.addEventListener('loadend', function(){
          try {
            var m = xhr.__kvtMeta; if (!m) return;
            if (m.active) { m.active = false; down(); }
            if (m.aborted) return;
            var st = xhr.status;
            if (st >= 400 || st === 0)
              push({transport: 'xhr', method: m.method, url: scrub(m.url), status: st, status_text: xhr.statusText || '',
                    error: st === 0 ? 'xhr_network_error' : null, duration_ms: m.started ? Math.max(0, Date.now() - m.started) : 0,
                    timestamp_ms: Date.now()});
          } catch (e) {}
        });
      }
    } catch (e) {}
    return prevOpen.apply(this, arguments);
  };
  proto.send = function(){
    try { var m = this.__kvtMeta; if (m) { m.started = Date.now(); m.aborted = false;
      if (!m.active) { m.active = true; window.__kvtActiveRequests = (window.__kvtActiveRequests || 0) + 1; } } } catch (e) {}
    return prevSend.apply(this, arguments);
  };
  proto.abort = function(){
    try { if (this.__kvtMeta) this.__kvtMeta.aborted = true; } catch (e) {}
    return prevAbort.apply(this, arguments);
  };
}
return true;
})())JS";
}

// splice returns the entries and empties the arrays in one evaluation, so each entry is handed
// over once.
const char* const kDrainConsoleScript = R"JS((function(){
var c = window.__koluConsoleLogs || [], e = window.__koluErrors || [];
return {console: c.splice(0, c.length), errors: e.splice(0, e.length)};
})())JS";

const char* const kDrainNetworkScript = R"JS((function(){
var l = window.__kvtNetworkFailures || []; return l.splice(0, l.length);
})())JS";

// slice copies the list without clearing it, unlike the drain script.
const char* const kPeekNetworkScript = R"JS((function(){
return (window.__kvtNetworkFailures || []).slice();
})())JS";

// Clears the stored query so that next and previous become no-ops.
const char* const kClearFindScript = R"JS((function(){
window.__koluFindQuery = '';
try { var s = window.getSelection(); if (s) s.removeAllRanges(); } catch (e) {}
return true;
})())JS";

// The window.find arguments mean case-insensitive, forward and wrap-around; the previous-match
// script below differs only in searching backwards.
const char* const kFindNextScript = R"JS((function(){
var q = window.__koluFindQuery || '';
if (!q || typeof window.find !== 'function') return false;
return window.find(q, false, false, true, false, false, false);
})())JS";

const char* const kFindPreviousScript = R"JS((function(){
var q = window.__koluFindQuery || '';
if (!q || typeof window.find !== 'function') return false;
return window.find(q, false, true, true, false, false, false);
})())JS";

// Stores the query for next and previous, selects the first match, and counts case-insensitive,
// non-overlapping matches in body.innerText up to 1000; "aa" in "aaaa" counts 2, and an empty
// query counts 0.
std::string FindSearchScript(const std::string& text) {
  return "(function(){var q = " + JSString(text) +
         R"JS(;
window.__koluFindQuery = q;
if (!q) return {count: 0, active: 0};
var found = false;
if (typeof window.find === 'function') { try { found = window.find(q, false, false, true, false, false, false); } catch (e) {} }
var count = 0;
try {
  var body = (document.body && document.body.innerText || '').toLowerCase(), needle = q.toLowerCase(), at = 0;
  while (count < 1000) { var i = body.indexOf(needle, at); if (i < 0) break; count++; at = i + Math.max(1, needle.length); }
} catch (e) {}
return {count: count, active: found ? 1 : 0};
})())JS";
}

std::string ClickScript(const std::string& selector) {
  return "(function(){var el = document.querySelector(" + JSString(selector) +
         R"JS();
if (!el) return {ok: false, error: 'not found'};
el.click();
return {ok: true};
})())JS";
}

// Sets textContent for contenteditable elements and value otherwise, then fires bubbling input and
// change events so page listeners see the edit.
std::string FillScript(const std::string& selector, const std::string& value) {
  return "(function(){var el = document.querySelector(" + JSString(selector) + "), v = " + JSString(value) +
         R"JS(;
if (!el) return {ok: false, error: 'not found'};
if (el.focus) el.focus();
if (el.isContentEditable) el.textContent = v; else el.value = v;
el.dispatchEvent(new Event('input', {bubbles: true}));
el.dispatchEvent(new Event('change', {bubbles: true}));
return {ok: true};
})())JS";
}

std::string WaitSelectorScript(const std::string& selector) {
  return "(function(){return !!document.querySelector(" + JSString(selector) + ");})()";
}

// Unlike the find count, this match is case-sensitive, and it returns false while the body is
// missing or has no text.
std::string WaitTextScript(const std::string& text) {
  return "(function(){var t = " + JSString(text) +
         ";var b = document.body; if (!b) return false; var s = b.innerText || ''; return s.length > 0 && "
         "s.indexOf(t) >= 0;})()";
}

// An unset counter also counts as idle, since undefined > 0 is false.
const char* const kNetworkIdleScript =
    "(function(){return document.readyState === 'complete' && !(window.__kvtActiveRequests > 0);})()";

const char* const kSnapshotScript = "(function(){var r = document.documentElement; return r ? r.outerHTML : '';})()";

}  // namespace kolu::browser
