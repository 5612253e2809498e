// Sorting and filtering of the directory, the copy buttons of its
// addresses, and a refresh of the page's sections every few seconds. The
// page is complete without this script.
(function () {
  'use strict';
  var REFRESH_MS = 5000;
  var sortColumn = -1, sortDirection = 1;
  function byId(id) { return document.getElementById(id); }

  function sortValue(row, column) {
    var cell = row.cells[column], value = cell.getAttribute('data-v');
    return value !== null ? Number(value) : cell.textContent.toLowerCase();
  }

  // The table is missing while the directory is empty.
  function apply() {
    var table = byId('servers'), shown = 0, count = 0;
    if (table) {
      var body = table.tBodies[0], rows = Array.prototype.slice.call(body.rows);
      var name = byId('filter-name').value.toLowerCase(), type = byId('filter-type').value;
      count = rows.length;
      rows.forEach(function (row) {
        var keep = (!name || row.cells[0].textContent.toLowerCase().indexOf(name) >= 0) &&
                   (!type || row.cells[3].textContent === type);
        row.hidden = !keep;
        if (keep) shown++;
      });
      if (sortColumn >= 0) {
        rows.sort(function (a, b) {
          var x = sortValue(a, sortColumn), y = sortValue(b, sortColumn);
          return x < y ? -sortDirection : x > y ? sortDirection : 0;
        });
        rows.forEach(function (row) { body.appendChild(row); });
      }
      Array.prototype.forEach.call(table.tHead.rows[0].cells, function (th, i) {
        if (i === sortColumn) th.setAttribute('aria-sort', sortDirection > 0 ? 'ascending' : 'descending');
        else th.removeAttribute('aria-sort');
      });
    }
    byId('shown').textContent = shown;
    byId('no-match').hidden = !(count > 0 && shown === 0);
  }

  function sortBy(column, direction) {
    sortColumn = column;
    sortDirection = direction;
    var choice = byId('sort'), wanted = column + ' ' + direction;
    choice.value = Array.prototype.some.call(choice.options, function (o) { return o.value === wanted; }) ? wanted : '';
    apply();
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

  function refresh() {
    fetch(location.pathname, {cache: 'no-store'}).then(function (response) {
      if (!response.ok) throw new Error(response.status);
      return response.text();
    }).then(function (text) {
      var fresh = new DOMParser().parseFromString(text, 'text/html');
      ['host', 'listing', 'figures', 'chart', 'peers'].forEach(function (id) {
        var node = fresh.getElementById(id);
        if (node) byId(id).replaceWith(document.importNode(node, true));
      });
      byId('count').textContent = fresh.getElementById('count').textContent;
      apply();
      byId('refresh').textContent = '';
      document.body.setAttribute('data-refreshed', Number(document.body.getAttribute('data-refreshed') || 0) + 1);
    }).catch(function () {
      byId('refresh').textContent = 'Not updated: the list server did not answer';
    });
  }

  // One listener for the directory: its table is replaced at each refresh.
  byId('directory').addEventListener('click', function (event) {
    var button = event.target.closest('button.copy');
    if (button) {
      copyAddress(button);
      return;
    }
    var th = event.target.closest('#servers th');
    if (th) sortBy(th.cellIndex, sortColumn === th.cellIndex ? -sortDirection : 1);
  });
  byId('filter-name').addEventListener('input', apply);
  byId('filter-type').addEventListener('change', apply);
  byId('sort').addEventListener('change', function () {
    var parts = byId('sort').value.split(' ');
    if (parts.length === 2) sortBy(Number(parts[0]), Number(parts[1]));
  });
  document.documentElement.classList.add('js');
  byId('filters').hidden = false;
  apply();
  setInterval(refresh, REFRESH_MS);
})();
