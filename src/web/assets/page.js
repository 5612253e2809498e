// The directory in the browser: the script takes the whole directory from
// servers.json once, then only what changed since its generation, and
// shows one page of rows at a time, sorted, filtered and with favourites
// first when asked, so that the document never holds more than a page of
// rows however large the directory is. The figures come from status.json
// without its history. Nothing is asked for while the tab is hidden. The
// page is complete without this script.
(function () {
  'use strict';
  var REFRESH_MS = 5000, FIGURES_EVERY = 6, PAGE_ROWS = 50;
  var FAVOURITES_KEY = 'qrserve-favourites', FAVOURITES_FIRST_KEY = 'qrserve-favourites-first';
  var COLUMNS = ['Name', 'Address', 'Players', 'Game type', 'Version', 'Private', 'From', 'Listed for'];
  var base = location.pathname.replace(/\/?$/, '/');
  var entries = null;  // key "address:port" to entry, once servers.json came
  var generation = null, clock = {server: 0, local: 0};
  var sortColumn = 0, sortDirection = 1, sorted = null, pageNumber = 1;
  var favourites = readFavourites(), refreshes = 0, timer = null, busy = false;
  function byId(id) { return document.getElementById(id); }

  function escapeHtml(text) {
    return String(text).replace(/[&<>"']/g, function (c) {
      return {'&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;'}[c];
    }).replace(/[\u0000-\u001f]/g, function (c) { return String.fromCharCode(0x2400 + c.charCodeAt(0)); })
      .replace(/\u007f/g, '\u2421');
  }

  function readFavourites() {
    try { return new Set(JSON.parse(localStorage.getItem(FAVOURITES_KEY) || '[]')); } catch (e) { return new Set(); }
  }
  function keepFavourites() {
    try { localStorage.setItem(FAVOURITES_KEY, JSON.stringify(Array.from(favourites))); } catch (e) { /* private mode */ }
  }

  // Runs of digits padded to one width, so that plain text order is the
  // natural order of names ("Bulk-2" before "Bulk-10").
  function naturalKey(name) {
    return name.toLowerCase().replace(/\d+/g, function (digits) {
      digits = digits.replace(/^0+(?=\d)/, '');
      return ('00000000000000000000000000000000000000000' + digits).slice(-41);
    });
  }

  function durationText(seconds) {
    seconds = Math.max(0, Math.floor(seconds));
    var s = seconds % 60, m = Math.floor(seconds / 60) % 60, h = Math.floor(seconds / 3600) % 24;
    var days = Math.floor(seconds / 86400), two = function (n) { return (n < 10 ? '0' : '') + n; };
    return (days ? days + 'd ' : '') + h + ':' + two(m) + ':' + two(s);
  }

  function serverNow() { return clock.server + (Date.now() - clock.local) / 1000; }

  function addressNumber(address, port) {
    return address.split('.').reduce(function (n, part) { return n * 256 + Number(part); }, 0) * 65536 + port;
  }

  function takeEntry(server, generatedSeconds) {
    var key = server.address + ':' + server.port;
    server.key = key;
    server.nameKey = naturalKey(server.name);
    server.addressKey = addressNumber(server.address, server.port);
    server.joined = generatedSeconds - server.listedSeconds;
    server.from = server.origin === 'local' ? 'local' : (server.peer || 'mirror');
    if (server.rawVersion === undefined) server.rawVersion = server.version.slice(2);
    entries.set(key, server);
  }

  // A whole directory replaces what is held; a delta (with since) changes it.
  function takeDirectory(document) {
    var generated = Date.parse(document.generated) / 1000;
    if (document.since === undefined || entries === null) entries = new Map();
    (document.removed || []).forEach(function (gone) { entries.delete(gone.address + ':' + gone.port); });
    document.servers.forEach(function (server) { takeEntry(server, generated); });
    generation = document.generation;
    clock = {server: generated, local: Date.now()};
    sorted = null;
  }

  function sortValue(entry, column) {
    switch (column) {
      case 1: return entry.addressKey;
      case 2: return entry.players;
      case 3: return entry.gameType;
      case 4: return entry.rawVersion;
      case 5: return entry.private ? 1 : 0;
      case 6: return entry.from.toLowerCase();
      case 7: return -entry.joined;
      default: return entry.nameKey;
    }
  }

  function sortEntries() {
    var list = Array.from(entries.values());
    list.forEach(function (entry) { entry.sortKey = sortValue(entry, sortColumn); });
    list.sort(function (a, b) {
      if (a.sortKey !== b.sortKey) return a.sortKey < b.sortKey ? -sortDirection : sortDirection;
      if (a.nameKey !== b.nameKey) return a.nameKey < b.nameKey ? -1 : 1;
      return a.addressKey - b.addressKey;
    });
    sorted = list;
  }

  function matching() {
    var name = byId('filter-name').value.toLowerCase(), type = byId('filter-type').value;
    if (sorted === null) sortEntries();
    var shown = sorted.filter(function (entry) {
      return (!type || entry.gameType === type) && (!name || entry.name.toLowerCase().indexOf(name) >= 0);
    });
    if (byId('favourites-first').checked) {
      shown = shown.filter(function (e) { return favourites.has(e.key); })
        .concat(shown.filter(function (e) { return !favourites.has(e.key); }));
    }
    return shown;
  }

  function versionCell(entry) {
    return entry.rawVersion ? escapeHtml(entry.version) : '<span title="no version given">\u2013</span>';
  }

  function rowHtml(entry, now) {
    var full = entry.maxPlayers > 0 && entry.players >= entry.maxPlayers;
    var fill = entry.maxPlayers ? Math.min(100, Math.floor(entry.players * 100 / entry.maxPlayers)) : 0;
    var star = favourites.has(entry.key);
    var address = escapeHtml(entry.key);
    return '<tr' + (full ? ' class="full"' : '') + ' data-key="' + address + '"><td>' +
      '<button type="button" class="star" aria-pressed="' + star + '" aria-label="Favourite" title="Favourite">' +
      (star ? '\u2605' : '\u2606') + '</button><button type="button" class="name" title="Details">' +
      escapeHtml(entry.name) + '</button></td><td><code>' + address +
      '</code><button type="button" class="copy">Copy</button></td><td><span class="bar"><span style="width:' +
      fill + '%"></span></span>' + entry.players + '/' + entry.maxPlayers +
      (full ? ' <strong class="full-mark">full</strong>' : '') + '</td><td>' + entry.gameType + '</td><td>' +
      versionCell(entry) + '</td><td>' + (entry.private ? 'yes' : 'no') + '</td><td>' + escapeHtml(entry.from) +
      '</td><td>' + durationText(now - entry.joined) + '</td></tr>';
  }

  function headHtml() {
    return '<thead><tr>' + COLUMNS.map(function (label, i) {
      var sort = i === sortColumn ? ' aria-sort="' + (sortDirection > 0 ? 'ascending' : 'descending') + '"' : '';
      return '<th scope="col"' + sort + '><button type="button" class="sort-by" data-column="' + i + '">' + label +
        '</button></th>';
    }).join('') + '</tr></thead>';
  }

  function pagesHtml(pages) {
    return '<button type="button" id="page-prev"' + (pageNumber <= 1 ? ' disabled' : '') + '>Previous</button> ' +
      '<span id="page-of">Page ' + pageNumber + ' of ' + pages + '</span> <button type="button" id="page-next"' +
      (pageNumber >= pages ? ' disabled' : '') + '>Next</button>';
  }

  // The page of rows in view, its head and the page controls.
  function show() {
    if (entries === null) return;
    var list = matching(), pages = Math.max(1, Math.ceil(list.length / PAGE_ROWS)), now = serverNow();
    pageNumber = Math.min(Math.max(1, pageNumber), pages);
    var rows = list.slice((pageNumber - 1) * PAGE_ROWS, pageNumber * PAGE_ROWS);
    var listing = byId('listing'), focused = document.activeElement;
    var refocus = focused && focused.classList.contains('sort-by') ? focused.getAttribute('data-column') : null;
    listing.innerHTML = entries.size === 0 ? '<p id="empty" class="empty">No game servers yet. A game server shows ' +
      'here as soon as it registers with this list server.</p>' : '<table id="servers">' + headHtml() + '<tbody>' +
      rows.map(function (entry) { return rowHtml(entry, now); }).join('') + '</tbody></table>';
    if (refocus !== null) listing.querySelector('[data-column="' + refocus + '"]').focus();
    byId('shown').textContent = list.length;
    byId('count').textContent = entries.size;
    byId('no-match').hidden = !(entries.size > 0 && list.length === 0);
    var nav = byId('pages');
    nav.hidden = pages <= 1;
    nav.innerHTML = pagesHtml(pages);
    showTotals();
  }

  function showTotals() {
    var players = 0;
    entries.forEach(function (entry) { players += entry.players; });
    byId('f-servers').textContent = entries.size;
    byId('f-players').textContent = players;
  }

  function sortBy(column, direction) {
    sortColumn = column;
    sortDirection = direction;
    sorted = null;
    pageNumber = 1;
    var choice = byId('sort'), wanted = column + ' ' + direction;
    choice.value = Array.prototype.some.call(choice.options, function (o) { return o.value === wanted; }) ? wanted : '';
    show();
  }

  // The clipboard API needs a secure context; a plain http page falls back
  // to a selection and the copy command.
  function copyAddress(button) {
    var code = button.parentNode.querySelector('code'), text = code.textContent;
    function done(copied) {
      if (!copied) window.getSelection().selectAllChildren(code);
      button.textContent = copied ? 'Copied' : 'Press Ctrl+C';
      setTimeout(function () { button.textContent = 'Copy'; }, 1500);
    }
    function fallback() {
      var area = document.createElement('textarea'), copied = false;
      area.value = text;
      area.setAttribute('readonly', '');
      area.style.position = 'fixed';
      area.style.opacity = '0';
      document.body.appendChild(area);
      area.select();
      try { copied = document.execCommand('copy'); } catch (e) { copied = false; }
      document.body.removeChild(area);
      return copied;
    }
    if (navigator.clipboard && window.isSecureContext) {
      navigator.clipboard.writeText(text).then(function () { done(true); }, function () { done(fallback()); });
    } else {
      done(fallback());
    }
  }

  function toggleFavourite(key) {
    if (favourites.has(key)) favourites.delete(key); else favourites.add(key);
    keepFavourites();
    show();
    var again = byId('listing').querySelector('tr[data-key="' + key + '"] .star');
    if (again) again.focus();
  }

  function utcText(seconds) {
    return new Date(seconds * 1000).toISOString().replace('T', ' ').replace(/\.\d+Z$/, ' UTC');
  }

  // Every field of one server, and since when and from where it is listed.
  function showDetail(key) {
    var entry = entries.get(key), panel = byId('detail');
    if (!entry) return;
    var fields = [['Name', escapeHtml(entry.name)], ['Address', '<code>' + escapeHtml(entry.key) + '</code>'],
      ['Players', entry.players + ' of ' + entry.maxPlayers], ['Game type', entry.gameType],
      ['Version', versionCell(entry)], ['Private', entry.private ? 'yes' : 'no'],
      ['Listed from', entry.origin === 'local' ? 'this list server' : 'the list server ' + escapeHtml(entry.from)],
      ['Listed since', utcText(entry.joined) + ' (' + durationText(serverNow() - entry.joined) + ')'],
      ['Favourite', favourites.has(key) ? 'yes' : 'no']];
    panel.innerHTML = '<h3 id="detail-title" tabindex="-1">' + escapeHtml(entry.name) + '</h3><dl>' +
      fields.map(function (f) { return '<div><dt>' + f[0] + '</dt><dd>' + f[1] + '</dd></div>'; }).join('') +
      '</dl><button type="button" id="detail-close">Close</button>';
    panel.setAttribute('data-key', key);
    panel.hidden = false;
    byId('detail-title').focus();
  }

  function closeDetail() {
    var panel = byId('detail'), key = panel.getAttribute('data-key');
    panel.hidden = true;
    var name = byId('listing').querySelector('tr[data-key="' + key + '"] .name');
    if (name) name.focus();
  }

  function getJson(path) {
    return fetch(base + path, {cache: 'no-store'}).then(function (response) {
      if (!response.ok) throw new Error(response.status);
      return response.json();
    });
  }

  function setFigure(id, value) { var node = byId(id); if (node) node.textContent = value; }

  function showFigures(status) {
    var counters = status.counters;
    setFigure('f-uptime', durationText(status.upTimeSeconds));
    setFigure('f-mirrored', counters.mirroredServers);
    setFigure('f-list', counters.listConnections);
    setFigure('f-status', counters.statusConnections);
    setFigure('f-ascii', counters.asciiConnections);
    setFigure('f-bps', status.bpsIn + ' / ' + status.bpsOut);
    setFigure('f-errors', counters.totalErrors);
    setFigure('f-lasterror', status.lastError === null ? 'No error' : status.lastError);
    showPeers(status.peers);
  }

  // The peers' table as the page draws it, from status.json's peers.
  function showPeers(peers) {
    var section = byId('peers'), up = 0, others = 0;
    if (!section) return;
    var rows = peers.map(function (peer) {
      up += peer.connected ? 1 : 0;
      others += peer.self ? 0 : 1;
      var css = peer.self ? 'state-self' : peer.connected ? 'state-up' : 'state-down';
      var state = peer.self ? 'this list server' : !peer.resolved ? 'not resolved' : peer.connected ? 'up' : 'down';
      return '<tr><td>' + peer.number + '</td><td class="host">' + escapeHtml(peer.host) + '</td><td class="' + css +
        '">' + state + '</td><td>' + (peer.connected ? durationText(peer.connectedSeconds) : '') + '</td></tr>';
    });
    section.innerHTML = '<h2>Other list servers [' + up + '/' + others + ']</h2>\n' + (peers.length === 0
      ? '<p>No peers in Servers.txt.</p>' : '<table><thead><tr><th>#</th><th>Host</th><th>State</th><th>Up time</th>' +
        '</tr></thead><tbody>' + rows.join('') + '</tbody></table>');
  }

  function refreshed(ok) {
    byId('refresh').textContent = ok ? '' : 'Not updated: the list server did not answer';
    if (ok) document.body.setAttribute('data-refreshed', ++refreshes);
  }

  // What changed since the generation held, and every few rounds the figures.
  function refresh() {
    if (document.hidden || busy) return;
    busy = true;
    var asks = [getJson('servers.json' + (generation === null ? '' : '?since=' + generation))];
    if (refreshes % FIGURES_EVERY === 0) asks.push(getJson('status.json?history=0'));
    Promise.all(asks).then(function (answers) {
      var changed = generation === null || answers[0].since === undefined || answers[0].servers.length > 0 ||
        answers[0].removed.length > 0;
      takeDirectory(answers[0]);
      if (answers[1]) showFigures(answers[1]);
      if (changed) show(); else showTotals();
      refreshed(true);
    }).catch(function () { refreshed(false); }).then(function () { busy = false; });
  }

  function schedule() {
    clearInterval(timer);
    timer = setInterval(refresh, REFRESH_MS);
  }

  function onDirectoryClick(event) {
    var button = event.target.closest('button');
    if (!button) return;
    var row = button.closest('tr[data-key]');
    if (button.classList.contains('copy')) copyAddress(button);
    else if (button.classList.contains('star') && row) toggleFavourite(row.getAttribute('data-key'));
    else if (button.classList.contains('name') && row) showDetail(row.getAttribute('data-key'));
    else if (button.classList.contains('sort-by')) {
      var column = Number(button.getAttribute('data-column'));
      sortBy(column, sortColumn === column ? -sortDirection : column === 0 || column === 3 || column === 6 ? 1 : -1);
    } else if (button.id === 'page-prev' || button.id === 'page-next') {
      pageNumber += button.id === 'page-next' ? 1 : -1;
      show();
      byId(button.id).focus();
    } else if (button.id === 'detail-close') closeDetail();
  }

  function wire() {
    byId('directory').addEventListener('click', onDirectoryClick);
    byId('detail').addEventListener('keydown', function (event) { if (event.key === 'Escape') closeDetail(); });
    byId('filter-name').addEventListener('input', function () { pageNumber = 1; show(); });
    byId('filter-type').addEventListener('change', function () { pageNumber = 1; show(); });
    byId('favourites-first').checked = localStorage.getItem(FAVOURITES_FIRST_KEY) === '1';
    byId('favourites-first').addEventListener('change', function () {
      try { localStorage.setItem(FAVOURITES_FIRST_KEY, byId('favourites-first').checked ? '1' : '0'); } catch (e) {}
      pageNumber = 1;
      show();
    });
    byId('sort').addEventListener('change', function () {
      var parts = byId('sort').value.split(' ');
      if (parts.length === 2) sortBy(Number(parts[0]), Number(parts[1]));
    });
    // A hidden tab asks for nothing; shown again, it catches up at once.
    document.addEventListener('visibilitychange', function () {
      if (!document.hidden) { refresh(); schedule(); }
    });
  }

  wire();
  document.documentElement.classList.add('js');
  byId('filters').hidden = false;
  refresh();
  schedule();
})();
