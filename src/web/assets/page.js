// Sorting and filtering of the directory table, and a refresh of the page's
// sections every few seconds. The page is complete without this script.
(function () {
  'use strict';
  var REFRESH_MS = 5000;
  var sortColumn = -1, sortDirection = 1;
  function byId(id) { return document.getElementById(id); }

  function sortValue(row, column) {
    var cell = row.cells[column], value = cell.getAttribute('data-v');
    return value !== null ? Number(value) : cell.textContent.toLowerCase();
  }

  function apply() {
    var table = byId('servers'), body = table.tBodies[0];
    var rows = Array.prototype.slice.call(body.rows);
    var name = byId('filter-name').value.toLowerCase(), type = byId('filter-type').value, shown = 0;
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
    byId('shown').textContent = shown;
  }

  function refresh() {
    fetch(location.pathname, {cache: 'no-store'}).then(function (response) {
      if (!response.ok) throw new Error(response.status);
      return response.text();
    }).then(function (text) {
      var fresh = new DOMParser().parseFromString(text, 'text/html');
      ['host', 'figures', 'chart', 'peers'].forEach(function (id) {
        var node = fresh.getElementById(id);
        if (node) byId(id).replaceWith(document.importNode(node, true));
      });
      var table = byId('servers'), body = fresh.getElementById('servers').tBodies[0];
      table.replaceChild(document.importNode(body, true), table.tBodies[0]);
      byId('count').textContent = fresh.getElementById('count').textContent;
      apply();
      byId('refresh').textContent = '';
      document.body.setAttribute('data-refreshed', Number(document.body.getAttribute('data-refreshed') || 0) + 1);
    }).catch(function () {
      byId('refresh').textContent = 'Not updated: the list server did not answer';
    });
  }

  Array.prototype.forEach.call(byId('servers').tHead.rows[0].cells, function (th, i) {
    th.addEventListener('click', function () {
      sortDirection = sortColumn === i ? -sortDirection : 1;
      sortColumn = i;
      apply();
    });
  });
  byId('filter-name').addEventListener('input', apply);
  byId('filter-type').addEventListener('change', apply);
  byId('filters').hidden = false;
  apply();
  setInterval(refresh, REFRESH_MS);
})();
