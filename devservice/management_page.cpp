/*
 * Holds the management page as one constant, with markup, style and script together, so serving it
 * reads no file. The script fetches /api/dev/state every second and rebuilds the bridge cards only
 * when the response text differs from the last one. A card's button posts that bridge's token to
 * /api/dev/request-scan and then refreshes, whether or not the post succeeded. Reading a tag on
 * the desktop is a separate path: the button calls scanNFC on window.velnorNative, and the outcome
 * comes back as a velnor-native-nfc event on window.
 */
#include "devservice/management_page.hpp"

namespace velnor::dev {
namespace {

// Every value from the service goes into the page through textContent or
// setAttribute, never as markup, so a bridge name cannot inject script.
// The desktop hook may be injected after this script ran, so it is looked up
// when the button is pressed and its availability is re-checked periodically.
constexpr std::string_view PAGE = R"html(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Velnor management (development service)</title>
<style>
  :root { color-scheme: dark; }
  body { margin: 0; padding: 24px; background: #0a0a0a; color: #e6e6e6;
         font: 15px/1.5 system-ui, -apple-system, "Segoe UI", sans-serif; }
  h1 { font-size: 20px; font-weight: 600; margin: 0 0 4px; }
  h2 { font-size: 16px; font-weight: 600; margin: 24px 0 8px; color: #cfcfcf; }
  h3 { font-size: 15px; font-weight: 600; margin: 0 0 4px; }
  h4 { font-size: 13px; font-weight: 600; margin: 12px 0 0; color: #a0a0a0; }
  .muted { color: #8a8a8a; }
  section, .bridge { background: #151515; border: 1px solid #2a2a2a; border-radius: 8px;
                     padding: 16px; margin-bottom: 12px; }
  button { background: #2563eb; color: #fff; border: 0; border-radius: 6px; padding: 6px 14px;
           font: inherit; cursor: pointer; }
  button:hover { background: #1d4ed8; }
  dl { display: grid; grid-template-columns: max-content 1fr; gap: 2px 16px; margin: 8px 0; }
  dt { color: #8a8a8a; }
  dd { margin: 0; overflow-wrap: anywhere; }
  ul.uids { margin: 4px 0 0; padding-left: 20px; font-family: ui-monospace, monospace; }
  #service-status { color: #f87171; }
  #read-result[data-state="ok"] { color: #4ade80; font-family: ui-monospace, monospace; }
  #read-result[data-state="failed"], #read-result[data-state="unavailable"] { color: #f87171; }
</style>
</head>
<body>
<h1>Velnor management</h1>
<p class="muted">Development service. <span id="service-status"></span></p>

<section id="desktop">
  <h2>This desktop</h2>
  <p id="native-status" data-available="false"></p>
  <button id="read-tag" type="button">Read tag on this desktop</button>
  <p id="read-result" data-state="idle"></p>
</section>

<h2>Bridges</h2>
<p id="no-bridges" class="muted">No bridge has registered yet.</p>
<div id="bridges"></div>

<script>
(function () {
  'use strict';
  var NOT_AVAILABLE = 'This page is not open in the Velnor desktop window: ' +
                      'reading a tag on this desktop is not available.';
  var AVAILABLE = 'Open in the Velnor desktop window: a tag can be read on this desktop.';

  function byId(id) { return document.getElementById(id); }

  function nativeHook() {
    var hook = window.velnorNative;
    return hook && typeof hook.scanNFC === 'function' ? hook : null;
  }

  function showNativeStatus() {
    var available = nativeHook() !== null;
    var status = byId('native-status');
    var text = available ? AVAILABLE : NOT_AVAILABLE;
    if (status.textContent !== text) status.textContent = text;
    status.setAttribute('data-available', available ? 'true' : 'false');
  }

  function showResult(state, text, uid) {
    var result = byId('read-result');
    result.setAttribute('data-state', state);
    result.setAttribute('data-uid', uid || '');
    result.textContent = text;
  }

  byId('read-tag').addEventListener('click', function () {
    showNativeStatus();
    var hook = nativeHook();
    if (!hook) { showResult('unavailable', NOT_AVAILABLE); return; }
    showResult('waiting', 'Hold a tag to the reader\u2026');
    try {
      hook.scanNFC();
    } catch (e) {
      showResult('failed', 'Reading the tag failed: ' + e);
    }
  });

  window.addEventListener('velnor-native-nfc', function (event) {
    var detail = (event && event.detail) || {};
    if (typeof detail.uid === 'string' && detail.uid !== '') {
      showResult('ok', 'Tag read: ' + detail.uid, detail.uid);
    } else if (detail.error === 'failed') {
      showResult('failed', 'Reading the tag failed.');
    } else {
      showResult('failed', 'The desktop gave an answer this page does not understand.');
    }
  });

  function element(tag, text, className) {
    var node = document.createElement(tag);
    if (text !== undefined) node.textContent = String(text);
    if (className) node.className = className;
    return node;
  }

  function field(list, label, value) {
    list.appendChild(element('dt', label));
    list.appendChild(element('dd', value));
  }

  function requestScan(token) {
    fetch('/api/dev/request-scan', {
      method: 'POST',
      headers: {'Content-Type': 'application/json'},
      body: JSON.stringify({token: token})
    }).then(refresh, refresh);
  }

  function bridgeCard(bridge, index) {
    var card = element('div', undefined, 'bridge');
    card.id = 'bridge-' + index;
    card.appendChild(element('h3', bridge.name || '(no name)'));
    var facts = element('dl');
    var state = bridge.reader_state;
    if (!state) {
      field(facts, 'Reader', 'no status report yet');
    } else {
      field(facts, 'Reader', state.reader ? 'connected: ' + state.reader_name : 'none');
      field(facts, 'Device', state.device_name);
      field(facts, 'Device id', state.device_id);
      field(facts, 'Platform', state.platform);
    }
    field(facts, 'Scan pending', bridge.pending ? 'yes' : 'no');
    card.appendChild(facts);

    var button = element('button', 'Request scan', 'request-scan');
    button.type = 'button';
    button.id = 'request-scan-' + index;
    button.addEventListener('click', function () { requestScan(bridge.token); });
    card.appendChild(button);

    card.appendChild(element('h4', 'UIDs received'));
    var uids = element('ul', undefined, 'uids');
    uids.id = 'uids-' + index;
    (bridge.uids || []).forEach(function (uid) { uids.appendChild(element('li', uid)); });
    if (!bridge.uids || bridge.uids.length === 0) uids.appendChild(element('li', 'none yet', 'muted'));
    card.appendChild(uids);
    return card;
  }

  function render(state) {
    var bridges = (state && state.bridges) || [];
    byId('no-bridges').hidden = bridges.length > 0;
    var list = byId('bridges');
    while (list.firstChild) list.removeChild(list.firstChild);
    bridges.forEach(function (bridge, index) { list.appendChild(bridgeCard(bridge, index)); });
  }

  // Re-rendered only when the state changed, so buttons stay put between polls.
  var lastState = null;
  function refresh() {
    return fetch('/api/dev/state', {cache: 'no-store'})
      .then(function (response) {
        if (!response.ok) throw new Error('HTTP ' + response.status);
        return response.text();
      })
      .then(function (text) {
        byId('service-status').textContent = '';
        if (text !== lastState) {
          lastState = text;
          render(JSON.parse(text));
        }
      })
      .catch(function () {
        byId('service-status').textContent = 'The service cannot be reached.';
      });
  }

  showNativeStatus();
  refresh();
  setInterval(showNativeStatus, 250);
  setInterval(refresh, 1000);
})();
</script>
</body>
</html>
)html";

}  // namespace

// The page's ids and data attributes are an interface for whoever drives it; the tests look for
// id="read-tag". data-state on read-result starts as idle, becomes waiting when a scan starts, and
// ends as ok or failed; without the desktop hook it becomes unavailable. In the event, a non-empty
// uid wins over an error, and a detail with neither a uid nor the error "failed" is shown as an
// answer the page does not understand. Ids such as bridge-0 and uids-0 are positions in the
// current list, not lasting names for a bridge.
std::string_view management_page_html() {
    return PAGE;
}

}  // namespace velnor::dev
