/*
 * Holds a small browser client, one HTML page and its script, as string literals compiled into the
 * program, along with one PNG image, so nothing is read from disk. FindWebFile maps a request path
 * to an entry of a constant table, and the entry carries the content type and body to answer with.
 * In the browser the page loads the script, which fills the page's elements with the replies of
 * the "/api/" calls. Nothing here changes at run time, so the functions need no lock or set-up
 * call.
 */
#include "testing/service/web_app.h"

namespace larimo::service {
namespace {

// The script finds elements by these ids, so renaming one means changing kAppJs too. The script
// tag stays last in the body because the script attaches its handlers as soon as it runs, when the
// form must already exist. "main" stays hidden until loggedIn shows it.
constexpr std::string_view kIndex = R"HTML(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Larimo</title>
<style>body{font-family:sans-serif;margin:2em}li{margin:.2em 0}#error{color:#b00}</style>
</head><body>
<h1>Larimo</h1>
<form id="login">
  <input id="username" name="username" placeholder="phone">
  <input id="password" name="password" type="password" placeholder="password">
  <button id="submit" type="submit">Log in</button>
</form>
<p id="error"></p>
<div id="main" style="display:none">
  <p>Logged in as <span id="nick"></span> <button id="logout">Log out</button></p>
  <h2>Devices</h2><ul id="devices"></ul>
  <h2 id="where"></h2><ul id="entries"></ul>
</div>
<script src="app.js"></script>
</body></html>
)HTML";

// A reply's `success` is an error code: api throws on any non-zero value. The user info call at
// the end skips the login form when a session is still live, and its failure just leaves the form
// showing. openDevice must set `device` before browse, which reads it for the deviceId query.
// Paths start with a device segment, then usually a root, so ".." appears only beyond two
// segments: "/pc-d1/abs/docs/" goes up to "/pc-d1/abs/", where the link is gone.
constexpr std::string_view kAppJs = R"JS('use strict';
const $ = (id) => document.getElementById(id);
function say(text) { $('error').textContent = text || ''; }
async function api(path, body) {
  const init = body === undefined ? {credentials: 'same-origin'}
      : {method: 'POST', credentials: 'same-origin', body: JSON.stringify(body)};
  const resp = await fetch(path, init);
  const json = await resp.json();
  if (json.success) throw new Error(json.error || ('error ' + json.success));
  return json;
}
let device = null;
function segments(path) { return path.split('/').filter(Boolean); }
function fileUrl(path) {
  return '/fileserve/' + segments(path).map(encodeURIComponent).join('/');
}
function link(text, onclick) {
  const a = document.createElement('a');
  a.href = '#'; a.textContent = text;
  a.onclick = (e) => { e.preventDefault(); onclick().catch((x) => say(x.message)); };
  return a;
}
// Folders of another device are asked of this PC, which forwards the request to it.
async function browse(path) {
  const query = device ? '?deviceId=' + encodeURIComponent(device.deviceId) : '';
  const reply = await api('/api/file/basic/list/' + query, {path: path, order: 'filename'});
  $('where').textContent = path;
  const ul = $('entries');
  ul.innerHTML = '';
  if (segments(path).length > 2) {
    const up = document.createElement('li');
    up.appendChild(link('..', () => browse(path.replace(/[^/]+\/?$/, ''))));
    ul.appendChild(up);
  }
  const here = path.replace(/\/?$/, '/');
  for (const entry of (reply.result && reply.result.entries) || []) {
    const li = document.createElement('li');
    li.className = 'entry ' + entry.fileType;
    if (entry.fileType === 'dir') {
      li.appendChild(link(entry.name + '/', () => browse(here + entry.name + '/')));
    } else {
      const a = document.createElement('a');
      a.href = fileUrl(here + entry.name);
      a.download = entry.name;
      a.textContent = entry.name;
      li.appendChild(a);
    }
    ul.appendChild(li);
  }
}
// A device whose roots the list does not name shows them as its top folder.
async function openDevice(d) {
  const roots = d.roots || [];
  const root = roots.find((r) => r.name === 'abs') || roots[0];
  device = d;
  await browse('/' + d.name + '-' + d.deviceId + '/' + (root ? root.name + '/' : ''));
}
// The device chooser: every device of the user, each opened by a click.
async function showDevices() {
  const reply = await api('/api/device/list/');
  const ul = $('devices');
  ul.innerHTML = '';
  const devices = (reply.result && reply.result.devices) || [];
  for (const d of devices) {
    const li = document.createElement('li');
    const a = link(d.name, () => openDevice(d));
    a.className = 'device';
    a.dataset.deviceId = d.deviceId;
    li.appendChild(a);
    li.appendChild(document.createTextNode((d.localAccess ? ' (this PC)' : '') + (d.online ? '' : ' offline')));
    ul.appendChild(li);
  }
  const withRoots = devices.filter((d) => (d.roots || []).length > 0);
  const first = withRoots.find((d) => d.localAccess) || withRoots[0];
  if (first) await openDevice(first);
}
async function loggedIn(user) {
  $('login').style.display = 'none';
  $('main').style.display = '';
  $('nick').textContent = (user && user.nickName) || '';
  await showDevices();
}
$('login').onsubmit = async (e) => {
  e.preventDefault();
  say('');
  try {
    const reply = await api('/api/session/login/', {username: $('username').value, password: $('password').value});
    await loggedIn(reply.result && reply.result.user);
  } catch (x) { say(x.message); }
};
$('logout').onclick = async () => {
  try { await api('/api/session/logout/', {}); } catch (x) { say(x.message); }
  location.reload();
};
api('/api/user/info/').then((r) => loggedIn(r.result && r.result.user)).catch(() => {});
)JS";

// Names carry the leading slash because the lookup compares them whole. The views point at
// literals, so entries stay valid for the life of the program.
const WebFile kFiles[] = {
    {"/index.html", "text/html; charset=utf-8", kIndex},
    {"/app.js", "application/javascript; charset=utf-8", kAppJs},
};

}  // namespace

// The match is exact and case-sensitive: "/app.js" is found, "app.js" is not. The caller gets a
// pointer into the static table and must not free it.
const WebFile* FindWebFile(std::string_view name) {
  // A request for the bare folder gets the start page.
  if (name == "/" || name.empty()) name = "/index.html";
  for (const WebFile& f : kFiles) {
    // `f` has to be a reference, since the address of a loop copy would dangle after the return.
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Each call returns its own copy of the bytes.
std::string AvatarPng() {
  // A 1x1 grey PNG.
  static const unsigned char kPng[] = {
      0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48,
      0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x00, 0x00, 0x00,
      0x00, 0x3a, 0x7e, 0x9b, 0x55, 0x00, 0x00, 0x00, 0x0a, 0x49, 0x44, 0x41, 0x54, 0x78,
      0x9c, 0x63, 0x68, 0x00, 0x00, 0x00, 0x82, 0x00, 0x81, 0x4c, 0x17, 0xd7, 0xdf, 0x00,
      0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};
  // The length is passed because the data contains zero bytes: without it the string would end
  // before the ninth byte instead of holding all 67.
  return std::string(reinterpret_cast<const char*>(kPng), sizeof(kPng));
}

}  // namespace larimo::service
