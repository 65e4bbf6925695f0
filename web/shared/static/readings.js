// The readings page: meter list, overview, a meter's charts and telegrams,
// and deleting telegrams, all on the rows the page was sent with. Every
// figure is a decoded value, a received RSSI, or the plain difference of
// two entries (marked "abgeleitet"); nothing is interpolated.
(function () {
  'use strict';

  var root = document.getElementById('readings');
  if (!root) return;
  if (window.performance && performance.mark) performance.mark('readings-script');

  var CORRECTED_RSSI = 127;
  var WEAK_RSSI = -90;
  var TYPE_ORDER = { HKV: 0, WMZ: 1, WWZ: 2, KWZ: 3 };
  var MONTHS = ['Jan', 'Feb', 'Mär', 'Apr', 'Mai', 'Jun', 'Jul', 'Aug', 'Sep', 'Okt', 'Nov', 'Dez'];
  var DERIVED_HINT = 'Aus zwei Archiveinträgen berechnet, kein Wert aus einem Telegramm';
  var SVG = 'http://www.w3.org/2000/svg';
  var collator = new Intl.Collator('de', { numeric: true, sensitivity: 'base' });

  function readJSON(id) {
    var el = document.getElementById(id);
    try { return JSON.parse(el ? el.textContent : '[]') || []; } catch (e) { return []; }
  }

  var rows = readJSON('readings-rows');
  var summaries = readJSON('readings-meters');
  var unitOrder = readJSON('readings-units');
  var range = { from: root.dataset.from || '', to: root.dataset.to || '' };
  var deleteURL = root.dataset.deleteUrl;
  var csrf = root.dataset.csrf;

  var listEl = document.getElementById('meter-list');
  var chipsEl = document.getElementById('type-chips');
  var searchEl = document.getElementById('meter-search');
  var detailEl = document.getElementById('meter-detail');
  var exportLink = document.getElementById('export-link');
  var rangeForm = document.getElementById('range-form');

  // ---- Small helpers ------------------------------------------------------

  function h(tag, attrs) {
    var el = document.createElement(tag);
    if (attrs) {
      Object.keys(attrs).forEach(function (k) {
        var v = attrs[k];
        if (v === null || v === undefined || v === false) return;
        if (k === 'text') el.textContent = v;
        else if (k === 'className') el.className = v;
        else if (k === 'onclick') el.addEventListener('click', v);
        else el.setAttribute(k, v === true ? '' : v);
      });
    }
    for (var i = 2; i < arguments.length; i++) append(el, arguments[i]);
    return el;
  }
  function append(el, child) {
    if (child === null || child === undefined || child === false) return;
    if (Array.isArray(child)) { child.forEach(function (c) { append(el, c); }); return; }
    el.appendChild(typeof child === 'string' ? document.createTextNode(child) : child);
  }
  function s(tag, attrs) {
    var el = document.createElementNS(SVG, tag);
    Object.keys(attrs || {}).forEach(function (k) { el.setAttribute(k, attrs[k]); });
    for (var i = 2; i < arguments.length; i++) if (arguments[i]) el.appendChild(arguments[i]);
    return el;
  }
  function svgText(x, y, text, cls, anchor) {
    var t = s('text', { x: x, y: y, 'class': cls || 'axis-label', 'text-anchor': anchor || 'middle' });
    t.textContent = text;
    return t;
  }

  function dayNumber(day) {
    var p = day.split('-');
    return Date.UTC(+p[0], +p[1] - 1, +p[2]) / 86400000;
  }
  function daysBetween(a, b) { return Math.round(dayNumber(b) - dayNumber(a)); }
  function lastOfMonth(year, month) {
    var d = new Date(Date.UTC(year, month, 0));
    return d.toISOString().slice(0, 10);
  }
  function germanDay(day) {
    if (!day) return '';
    var p = day.split('-');
    return p[2] + '.' + p[1] + '.' + p[0];
  }
  function timeOf(row) { return row.received_at.slice(11, 16); }
  function thousands(n) { return String(n).replace(/\B(?=(\d{3})+(?!\d))/g, '.'); }
  function comma(text) { return text.replace('.', ','); }

  function valueText(v, unit) {
    if (unit === 'l') return comma((v / 1000).toFixed(3)) + ' m³';
    if (unit === 'kWh') return v + ' kWh';
    return String(v);
  }
  function diffText(d, unit) {
    var sign = d < 0 ? '−' : '+';
    var a = Math.abs(d);
    if (unit === 'l') return sign + thousands(Math.round(a)) + ' l';
    if (unit === 'kWh') return sign + a + ' kWh';
    return sign + a;
  }
  function perDayText(v, unit) {
    if (unit === 'l') return thousands(Math.round(v)) + ' l/Tag';
    return comma(v.toFixed(1)) + (unit === 'kWh' ? ' kWh/Tag' : ' /Tag');
  }
  function derivedMark() { return h('span', { className: 'derived', title: DERIVED_HINT, text: 'abgeleitet' }); }

  // ---- The meters and their figures ---------------------------------------

  // What lies between two consecutive evaluable entries a and b.
  function breakBetween(a, b) {
    var m = a.freeze_month;
    if (m) {
      var y0 = +a.day.slice(0, 4), y1 = +b.day.slice(0, 4);
      for (var y = y0; y <= y1; y++) {
        var d = lastOfMonth(y, m);
        if (a.day <= d && d < b.day) return { kind: 'reset', exact: a.day === d, day: d };
      }
    }
    if (b.value < a.value) return { kind: 'drop' };
    return { kind: 'cont' };
  }
  function incrementOf(a, b, br) {
    if (br.kind === 'cont') return b.value - a.value;
    if (br.kind === 'reset' && br.exact) return b.value;
    return null;
  }

  function recompute(meter) {
    meter.rows.sort(function (a, b) { return a.day < b.day ? -1 : a.day > b.day ? 1 : 0; });
    meter.ok = meter.rows.filter(function (r) { return r.evaluable; });
    meter.unit = meter.ok.length ? meter.ok[0].value_unit : '';
    meter.breaks = [];
    for (var i = 1; i < meter.ok.length; i++) {
      var a = meter.ok[i - 1], b = meter.ok[i];
      var br = breakBetween(a, b);
      br.a = a; br.b = b;
      br.inc = incrementOf(a, b, br);
      meter.breaks.push(br);
    }
    meter.result = periodResult(meter);
  }

  function periodResult(meter) {
    var ok = meter.ok;
    var r = { first: ok[0] || null, last: ok[ok.length - 1] || null, days: 0, gain: null, reason: '' };
    if (r.first) r.days = daysBetween(r.first.day, r.last.day);
    if (r.first && r.days > 0) {
      var sum = 0;
      for (var i = 0; i < meter.breaks.length; i++) {
        if (meter.breaks[i].inc === null) { sum = null; break; }
        sum += meter.breaks[i].inc;
      }
      r.gain = sum;
    }
    if (r.gain === null) {
      var drop = meter.breaks.some(function (b) { return b.kind === 'drop'; });
      var reset = meter.breaks.some(function (b) { return b.kind === 'reset'; });
      r.reason = drop ? 'Rückgang dazwischen' : reset ? 'Stichtag ohne Wert am Stichtag' : 'zu wenige Werte';
    }
    return r;
  }

  var byMeter = {};
  rows.forEach(function (r) { (byMeter[r.meter_id] = byMeter[r.meter_id] || []).push(r); });
  var unitRank = {};
  unitOrder.forEach(function (id, i) { if (!(id in unitRank)) unitRank[id] = i; });

  function typeOf(summary) { return summary.device_type || '?'; }
  function inMasterData(meter) { return meter.s.meter_point_id !== ''; }

  var meters = summaries.map(function (summary) {
    var meter = { s: summary, id: summary.meter_id, rows: (byMeter[summary.meter_id] || []).slice() };
    recompute(meter);
    if (!inMasterData(meter)) meter.rank = unitOrder.length + 1;
    else if (summary.unit_id in unitRank) meter.rank = unitRank[summary.unit_id];
    else meter.rank = unitOrder.length;
    meter.group = meter.rank === unitOrder.length + 1 ? 'Nicht in den Stammdaten' : summary.unit_name;
    return meter;
  });
  meters.sort(function (a, b) {
    if (a.rank !== b.rank) return a.rank - b.rank;
    var ta = TYPE_ORDER[a.s.device_type], tb = TYPE_ORDER[b.s.device_type];
    ta = ta === undefined ? 9 : ta; tb = tb === undefined ? 9 : tb;
    if (ta !== tb) return ta - tb;
    var p = collator.compare(a.s.meter_point_id, b.s.meter_point_id);
    if (p !== 0) return p;
    return a.id < b.id ? -1 : a.id > b.id ? 1 : 0;
  });

  // ---- Page state, kept in the address ---------------------------------------

  var params = new URLSearchParams(location.search);
  var state = { search: '', types: new Set(), selected: null };
  var presentTypes = {};
  meters.forEach(function (m) { presentTypes[typeOf(m.s)] = (presentTypes[typeOf(m.s)] || 0) + 1; });
  (params.get('typ') || '').split(',').forEach(function (t) { if (t && presentTypes[t]) state.types.add(t); });
  if (params.get('sel') && meters.some(function (m) { return m.id === params.get('sel'); })) state.selected = params.get('sel');

  function typeParam() { return Array.from(state.types).sort().join(','); }

  function keepInAddress() {
    var q = new URLSearchParams(location.search);
    setOrDelete(q, 'sel', state.selected || '');
    setOrDelete(q, 'typ', typeParam());
    var query = q.toString();
    history.replaceState(null, '', location.pathname + (query ? '?' + query : ''));
    if (rangeForm) {
      ['sel', 'typ'].forEach(function (name) {
        var value = name === 'sel' ? (state.selected || '') : typeParam();
        var field = rangeForm.querySelector('input[type=hidden][name=' + name + ']');
        if (!value) { if (field) field.remove(); return; }
        if (!field) { field = h('input', { type: 'hidden', name: name }); rangeForm.appendChild(field); }
        field.value = value;
      });
    }
    document.querySelectorAll('a.preset').forEach(function (a) {
      var url = new URL(a.href, location.href);
      setOrDelete(url.searchParams, 'sel', state.selected || '');
      setOrDelete(url.searchParams, 'typ', typeParam());
      a.href = url.pathname + url.search;
    });
  }
  function setOrDelete(q, key, value) { if (value) q.set(key, value); else q.delete(key); }

  function visibleMeters() {
    var needle = state.search.trim().toLocaleLowerCase('de');
    return meters.filter(function (m) {
      if (state.types.size && !state.types.has(typeOf(m.s))) return false;
      if (!needle) return true;
      return [m.s.unit_name, m.s.room, m.s.meter_point_id, m.id, m.s.device_type].some(function (f) {
        return (f || '').toLocaleLowerCase('de').indexOf(needle) >= 0;
      });
    });
  }

  // ---- Meter list, chips and export link ------------------------------------

  function sparkline(meter) {
    var w = 80, ht = 22;
    if (meter.ok.length < 2) return null;
    var svg = s('svg', { viewBox: '0 0 ' + w + ' ' + ht, 'class': 'spark', 'aria-hidden': 'true', focusable: 'false' });
    var x = scaleDays(0, w), y = scaleValues(meter.ok, ht - 2, 2);
    var d = '';
    meter.ok.forEach(function (r, i) {
      var br = i > 0 ? meter.breaks[i - 1] : null;
      d += (i === 0 || br.kind !== 'cont' ? 'M' : 'L') + x(r.day).toFixed(1) + ' ' + y(r.value).toFixed(1) + ' ';
    });
    svg.appendChild(s('path', { d: d, 'class': 'spark-line' }));
    return svg;
  }

  function lastValueText(meter) {
    var last = meter.result.last;
    if (last) return valueText(last.value, meter.unit);
    return inMasterData(meter) ? 'nicht dekodierbar' : 'kein Schlüssel';
  }

  function typeBadge(summary) {
    return h('span', { className: 'type-badge', title: summary.device_type_name || 'Gerätetyp nicht erkannt',
      text: summary.device_type || '?' });
  }

  function renderList() {
    var visible = visibleMeters();
    listEl.textContent = '';
    var overview = h('button', { type: 'button', className: 'meter-entry overview-entry',
      'aria-current': state.selected === null ? 'true' : null, onclick: function () { select(null); } },
      h('span', { className: 'entry-title', text: 'Übersicht' }), h('span', { className: 'entry-count', text: String(visible.length) }));
    listEl.appendChild(overview);
    if (!visible.length) {
      listEl.appendChild(h('p', { className: 'hint', text: meters.length ? 'Keine Treffer' : 'Keine Telegramme im Zeitraum' }));
    }
    var group = null;
    visible.forEach(function (m) {
      if (m.group !== group) {
        group = m.group;
        listEl.appendChild(h('div', { className: 'group-head', text: group || '' }));
      }
      listEl.appendChild(h('button', { type: 'button', className: 'meter-entry', 'data-meter': m.id,
        'aria-current': state.selected === m.id ? 'true' : null, onclick: function () { select(m.id); } },
        typeBadge(m.s),
        h('span', { className: 'entry-main' },
          h('span', { className: 'entry-title', text: (m.s.room || 'unbekannt') + (m.s.meter_point_id ? ' · ' + m.s.meter_point_id : '') }),
          h('span', { className: 'entry-sub mono', text: m.id })),
        h('span', { className: 'entry-value', text: lastValueText(m) }),
        sparkline(m)));
    });
    renderChips();
    renderExportLink(visible);
    return visible;
  }

  function renderChips() {
    chipsEl.textContent = '';
    var types = Object.keys(presentTypes).sort();
    if (types.length < 2) return;
    types.forEach(function (t) {
      chipsEl.appendChild(h('button', { type: 'button', className: 'chip type-chip', 'data-type': t,
        'aria-pressed': state.types.has(t) ? 'true' : 'false',
        onclick: function () {
          if (state.types.has(t)) state.types.delete(t); else state.types.add(t);
          update();
        } }, t + ' ', h('span', { className: 'chip-count', text: String(presentTypes[t]) })));
    });
  }

  function renderExportLink(visible) {
    if (!exportLink) return;
    var base = exportLink.getAttribute('href').split('?')[0];
    var q = 'from=' + encodeURIComponent(range.from);
    if (visible.length !== meters.length) {
      visible.map(function (m) { return m.id; }).sort().forEach(function (id) { q += '&meter=' + encodeURIComponent(id); });
    }
    exportLink.setAttribute('href', base + '?' + q + '&to=' + encodeURIComponent(range.to));
  }

  // ---- Overview ---------------------------------------------------------

  function gainCell(meter) {
    var r = meter.result;
    if (r.gain === null) return h('td', null, '– ', h('span', { className: 'hint', text: r.reason }));
    return h('td', { className: 'num' }, diffText(r.gain, meter.unit),
      h('span', { className: 'sub' }, 'seit ' + germanDay(r.first.day) + ' ', derivedMark()));
  }
  function consumptionText(meter) {
    var f = meter.s.factor || 1;
    var v = meter.result.gain * f;
    if (meter.unit === 'l') return comma((v / 1000).toFixed(3)) + ' m³';
    return String(Math.round(v)) + (meter.unit === 'kWh' ? ' kWh' : '');
  }

  function renderOverview(visible) {
    detailEl.textContent = '';
    detailEl.appendChild(h('h2', { text: 'Übersicht' }));
    if (!meters.length) {
      detailEl.appendChild(h('p', { className: 'hint', text: 'Im gewählten Zeitraum ist kein Telegramm archiviert.' }));
      return;
    }
    var body = h('tbody');
    var group = null;
    visible.forEach(function (m) {
      if (m.group !== group) {
        group = m.group;
        body.appendChild(h('tr', { className: 'group-row' }, h('th', { colspan: '6', scope: 'colgroup', text: group || '' })));
      }
      var stand = m.result.last
        ? h('td', { className: 'num' }, valueText(m.result.last.value, m.unit), h('span', { className: 'sub', text: germanDay(m.result.last.day) }))
        : h('td', { className: 'hint', text: inMasterData(m) ? 'nicht dekodierbar' : 'kein Schlüssel' });
      var factor = !inMasterData(m) ? h('td', { className: 'num', text: '–' })
        : m.s.factor ? h('td', { className: 'num', text: comma(String(m.s.factor)) })
        : h('td', { className: 'num hint', text: '1' });
      var use = inMasterData(m) && m.result.gain !== null
        ? h('td', { className: 'num' }, consumptionText(m), ' ', derivedMark()) : h('td');
      body.appendChild(h('tr', { className: 'overview-row', 'data-meter': m.id, onclick: function () { select(m.id); } },
        h('td', null, typeBadge(m.s), ' ', m.s.room || 'unbekannt'),
        h('td', { className: 'mono' }, h('a', { href: '#', onclick: function (e) { e.preventDefault(); select(m.id); }, text: m.id })),
        stand, gainCell(m), factor, use));
    });
    detailEl.appendChild(h('div', { className: 'table-wrap' }, h('table', { className: 'list overview-table' },
      h('thead', null, h('tr', null, ['Typ / Raum', 'Zähler', 'Stand', 'Differenz', 'Faktor', 'Verbrauch'].map(function (t) {
        return h('th', { scope: 'col', text: t });
      }))), body)));
  }

  // ---- Charts -------------------------------------------------------------

  var CHART_W = 720, PAD_L = 68, PAD_R = 12;

  function scaleDays(left, right) {
    var d0 = dayNumber(range.from), d1 = dayNumber(range.to);
    var span = Math.max(d1 - d0, 1);
    return function (day) { return left + (dayNumber(day) - d0) / span * (right - left); };
  }
  function scaleValues(list, bottom, top) {
    var lo = Infinity, hi = -Infinity;
    list.forEach(function (r) { lo = Math.min(lo, r.value); hi = Math.max(hi, r.value); });
    if (lo === hi) { lo -= 1; hi += 1; }
    return function (v) { return bottom - (v - lo) / (hi - lo) * (bottom - top); };
  }

  function monthTicks(svg, x, bottom) {
    var d = new Date(dayNumber(range.from) * 86400000);
    d.setUTCDate(1);
    var end = dayNumber(range.to);
    var every = Math.ceil(Math.max(daysBetween(range.from, range.to), 1) / 31 / 12);
    for (var i = 0; dayNumber(d.toISOString().slice(0, 10)) <= end; i++) {
      var day = d.toISOString().slice(0, 10);
      if (day >= range.from && i % every === 0) {
        var px = x(day);
        svg.appendChild(s('line', { x1: px, x2: px, y1: 8, y2: bottom, 'class': 'grid-line' }));
        svg.appendChild(svgText(px + 2, bottom + 14, MONTHS[d.getUTCMonth()] + (d.getUTCMonth() === 0 ? ' ' + d.getUTCFullYear() : ''), 'axis-label', 'start'));
      }
      d.setUTCMonth(d.getUTCMonth() + 1);
    }
  }

  function valueChart(meter, table) {
    var ht = 220, bottom = ht - 24, top = 12;
    var svg = s('svg', { viewBox: '0 0 ' + CHART_W + ' ' + ht, 'class': 'chart value-chart', role: 'img',
      'aria-label': 'Zählerstände im Zeitraum' });
    var x = scaleDays(PAD_L, CHART_W - PAD_R);
    monthTicks(svg, x, bottom);
    svg.appendChild(s('line', { x1: PAD_L, x2: CHART_W - PAD_R, y1: bottom, y2: bottom, 'class': 'axis' }));
    if (meter.ok.length) {
      var y = scaleValues(meter.ok, bottom - 6, top);
      var lo = meter.ok.reduce(function (a, r) { return Math.min(a, r.value); }, Infinity);
      var hi = meter.ok.reduce(function (a, r) { return Math.max(a, r.value); }, -Infinity);
      svg.appendChild(svgText(PAD_L - 6, y(hi) + 4, valueText(hi, meter.unit), 'axis-label', 'end'));
      if (hi !== lo) svg.appendChild(svgText(PAD_L - 6, y(lo) + 4, valueText(lo, meter.unit), 'axis-label', 'end'));
      var d = '';
      meter.ok.forEach(function (r, i) {
        var br = i > 0 ? meter.breaks[i - 1] : null;
        d += (i === 0 || br.kind !== 'cont' ? 'M' : 'L') + x(r.day).toFixed(1) + ' ' + y(r.value).toFixed(1) + ' ';
      });
      svg.appendChild(s('path', { d: d, 'class': 'value-line' }));
      meter.breaks.forEach(function (br) {
        if (br.kind === 'reset') {
          var px = x(br.day);
          svg.appendChild(s('line', { x1: px, x2: px, y1: top, y2: bottom, 'class': 'mark-reset' }));
          svg.appendChild(svgText(px, top + 2, '↺', 'mark-label'));
        } else if (br.kind === 'drop') {
          var qx = x(br.b.day);
          svg.appendChild(s('line', { x1: qx, x2: qx, y1: top, y2: bottom, 'class': 'mark-drop' }));
          svg.appendChild(svgText(qx, top + 2, '↓', 'mark-label'));
        }
      });
      meter.ok.forEach(function (r) {
        var corrected = r.rssi === CORRECTED_RSSI;
        svg.appendChild(s('circle', { cx: x(r.day), cy: y(r.value), r: corrected ? 4 : 3, 'class': corrected ? 'point corrected' : 'point' }));
      });
    }
    meter.rows.forEach(function (r) {
      if (!r.evaluable) svg.appendChild(s('rect', { x: x(r.day) - 2.5, y: bottom - 5, width: 5, height: 5, 'class': 'point-missing' }));
    });
    return withHover(svg, meter, x, table, function (r) {
      var text = germanDay(r.day) + ' ' + (r.rssi === CORRECTED_RSSI ? '—' : timeOf(r)) + ' · ';
      text += r.evaluable ? valueText(r.value, r.value_unit) + (r.value_unit === 'l' ? ' (' + thousands(r.value) + ' l)' : '') : 'ohne Wert';
      return text + ' · ' + (r.rssi === CORRECTED_RSSI ? 'Korrektur' : r.rssi + ' dBm');
    });
  }

  // Shows the entry nearest the pointer and marks its table row.
  function withHover(svg, meter, x, table, describe) {
    var wrap = h('div', { className: 'chart-wrap' }, svg);
    var tip = h('div', { className: 'chart-tip', hidden: true });
    wrap.appendChild(tip);
    function nearest(px) {
      var best = null, dist = Infinity;
      meter.rows.forEach(function (r) {
        var dd = Math.abs(x(r.day) - px);
        if (dd < dist) { dist = dd; best = r; }
      });
      return best;
    }
    svg.addEventListener('mousemove', function (e) {
      var box = svg.getBoundingClientRect();
      if (!box.width) return;
      var r = nearest((e.clientX - box.left) / box.width * CHART_W);
      if (!r) return;
      tip.hidden = false;
      tip.textContent = describe(r);
      tip.style.left = Math.min(Math.max(x(r.day) / CHART_W * 100, 5), 70) + '%';
      table.querySelectorAll('tr.hover').forEach(function (tr) { tr.classList.remove('hover'); });
      var tr = table.querySelector('tr[data-day="' + r.day + '"]');
      if (tr) tr.classList.add('hover');
    });
    svg.addEventListener('mouseleave', function () {
      tip.hidden = true;
      table.querySelectorAll('tr.hover').forEach(function (tr) { tr.classList.remove('hover'); });
    });
    return wrap;
  }

  function incrementChart(meter) {
    var ht = 150, bottom = ht - 24, top = 14;
    var svg = s('svg', { viewBox: '0 0 ' + CHART_W + ' ' + ht, 'class': 'chart increment-chart', role: 'img',
      'aria-label': 'Zuwachs je Tag zwischen zwei Einträgen (abgeleitet)' });
    var x = scaleDays(PAD_L, CHART_W - PAD_R);
    monthTicks(svg, x, bottom);
    svg.appendChild(s('line', { x1: PAD_L, x2: CHART_W - PAD_R, y1: bottom, y2: bottom, 'class': 'axis' }));
    var rates = meter.breaks.map(function (br) {
      var days = daysBetween(br.a.day, br.b.day);
      return br.inc === null || days <= 0 ? null : br.inc / days;
    });
    var max = rates.reduce(function (a, r) { return r === null ? a : Math.max(a, r); }, 0);
    if (max > 0) svg.appendChild(svgText(PAD_L - 6, top + 4, perDayText(max, meter.unit), 'axis-label', 'end'));
    meter.breaks.forEach(function (br, i) {
      var x0 = x(br.a.day), x1 = x(br.b.day);
      if (rates[i] !== null && max > 0) {
        var hgt = Math.max(rates[i], 0) / max * (bottom - top);
        svg.appendChild(s('rect', { x: x0 + 0.5, y: bottom - hgt, width: Math.max(x1 - x0 - 1, 1), height: hgt, 'class': 'bar' }));
      }
      if (br.kind === 'reset') svg.appendChild(svgText((x0 + x1) / 2, bottom - 4, '↺', 'mark-label'));
      if (br.kind === 'drop') svg.appendChild(svgText((x0 + x1) / 2, bottom - 4, '↓', 'mark-label'));
    });
    return svg;
  }

  function rssiChart(meter) {
    var ht = 140, bottom = ht - 24, top = 10, lo = -105, hi = -50;
    var svg = s('svg', { viewBox: '0 0 ' + CHART_W + ' ' + ht, 'class': 'chart rssi-chart', role: 'img',
      'aria-label': 'Empfangsstärke in dBm' });
    var x = scaleDays(PAD_L, CHART_W - PAD_R);
    var y = function (v) { return bottom - (Math.min(Math.max(v, lo), hi) - lo) / (hi - lo) * (bottom - top); };
    svg.appendChild(s('rect', { x: PAD_L, y: y(WEAK_RSSI), width: CHART_W - PAD_R - PAD_L, height: bottom - y(WEAK_RSSI), 'class': 'weak-band' }));
    monthTicks(svg, x, bottom);
    [-100, -90, -70, -50].forEach(function (v) { svg.appendChild(svgText(PAD_L - 6, y(v) + 4, v + ' dBm', 'axis-label', 'end')); });
    meter.rows.forEach(function (r) {
      if (r.error) svg.appendChild(s('rect', { x: x(r.day) - 1.5, y: top, width: 3, height: bottom - top, 'class': 'fault-bar' }));
    });
    var d = '';
    meter.rows.filter(function (r) { return r.rssi !== CORRECTED_RSSI; }).forEach(function (r, i) {
      d += (i === 0 ? 'M' : 'L') + x(r.day).toFixed(1) + ' ' + y(r.rssi).toFixed(1) + ' ';
      svg.appendChild(s('circle', { cx: x(r.day), cy: y(r.rssi), r: 2, 'class': 'rssi-point' }));
    });
    if (d) svg.insertBefore(s('path', { d: d, 'class': 'rssi-line' }), svg.firstChild.nextSibling);
    return svg;
  }

  // ---- Detail of one meter ------------------------------------------------

  function remarks(meter) {
    var list = h('ul', { className: 'remarks' });
    var first = meter.rows[0], last = meter.rows[meter.rows.length - 1];
    list.appendChild(h('li', { text: meter.rows.length + ' Telegramme vom ' + germanDay(first.day) + ' bis ' + germanDay(last.day) }));
    var without = meter.rows.length - meter.ok.length;
    if (without) list.appendChild(h('li', { text: without + ' ohne Wert' + (inMasterData(meter) ? '' : ' — kein Schlüssel') }));
    var resets = meter.breaks.filter(function (b) { return b.kind === 'reset'; }).length;
    if (resets) list.appendChild(h('li', { text: resets + ' Stichtag(e) mit Rücksetzung (Stichtagsmonat ' + meter.s.freeze_month + ')' }));
    var drops = meter.breaks.filter(function (b) { return b.kind === 'drop'; }).length;
    if (drops) {
      list.appendChild(h('li', { className: inMasterData(meter) ? 'warn' : null,
        text: drops + ' Rückgang/Rückgänge' + (inMasterData(meter) ? ' — unplausibel' : '') }));
    }
    if (!inMasterData(meter)) list.appendChild(h('li', { className: 'warn', text: 'nicht in den Stammdaten' }));
    return list;
  }

  function figure(value, label, extra, cls) {
    return h('div', { className: 'figure' + (cls ? ' ' + cls : '') },
      h('span', { className: 'figure-value' }, value), h('span', { className: 'figure-label' }, label, extra));
  }

  function figures(meter) {
    var r = meter.result;
    var current = r.last ? figure(valueText(r.last.value, meter.unit), 'Aktueller Stand',
      ' ' + germanDay(r.last.day) + ' ' + (r.last.rssi === CORRECTED_RSSI ? '' : timeOf(r.last)))
      : figure('–', 'kein auswertbares Telegramm');
    var gain = r.gain !== null ? figure(diffText(r.gain, meter.unit), 'Zuwachs im Zeitraum ', derivedMark())
      : figure('–', 'Zuwachs im Zeitraum: ' + r.reason);
    var avg = r.gain !== null ? figure(perDayText(r.gain / r.days, meter.unit), 'Mittel je Tag ', derivedMark())
      : figure('–', 'Mittel je Tag');
    var received = meter.rows.filter(function (x) { return x.rssi !== CORRECTED_RSSI; }).map(function (x) { return x.rssi; });
    var reception;
    if (received.length) {
      var mean = received.reduce(function (a, b) { return a + b; }, 0) / received.length;
      var min = Math.min.apply(null, received), max = Math.max.apply(null, received);
      reception = figure(Math.round(mean) + ' dBm', 'Empfang (min ' + min + ', max ' + max + ')' + (min < WEAK_RSSI ? ' — schwach' : ''),
        null, min < WEAK_RSSI ? 'warn' : null);
    } else {
      reception = figure('–', 'Empfang');
    }
    return h('div', { className: 'figures' }, current, gain, avg, reception);
  }

  function telegramTable(meter) {
    var body = h('tbody');
    var prevOf = {};
    meter.breaks.forEach(function (br) { prevOf[br.b.day] = br; });
    meter.rows.slice().reverse().forEach(function (r) {
      var corrected = r.rssi === CORRECTED_RSSI;
      var br = prevOf[r.day];
      var diff = '';
      if (br) {
        if (br.kind === 'reset') diff = br.inc === null ? '↺ Stichtag' : '↺ ' + diffText(br.inc, meter.unit);
        else diff = diffText(r.value - br.a.value, meter.unit);
      }
      var button = h('button', { type: 'button', className: 'small danger delete-one', title: 'Dieses Telegramm löschen', text: 'Löschen' });
      button.addEventListener('click', function () { remove(meter, [r.day], button); });
      body.appendChild(h('tr', { 'data-day': r.day, className: r.error ? 'fault' : null },
        h('td', { text: germanDay(r.day) }),
        h('td', { text: corrected ? '—' : timeOf(r) }),
        h('td', { className: 'num', text: corrected ? 'Korrektur' : String(r.rssi) }),
        h('td', { className: 'num' + (r.evaluable ? '' : ' hint'),
          text: r.evaluable ? valueText(r.value, r.value_unit) : (inMasterData(meter) ? 'nicht dekodierbar' : 'kein Schlüssel') }),
        h('td', { className: 'num' }, diff, diff && !(br.kind === 'reset' && br.inc === null) ? [' ', derivedMark()] : null),
        h('td', null, h('a', { href: r.decode_url, target: '_blank', rel: 'noopener noreferrer', text: 'Analyse' })),
        h('td', null, button)));
    });
    var all = h('button', { type: 'button', className: 'small danger delete-all', text: 'Alle löschen' });
    all.addEventListener('click', function () {
      var n = meter.rows.length;
      var question = (n === 1 ? 'Das eine Telegramm' : 'Alle ' + n + ' Telegramme') + ' von Zähler ' + meter.id +
        ' im Zeitraum ' + germanDay(range.from) + ' – ' + germanDay(range.to) + ' unwiderruflich aus dem Archiv löschen?';
      if (!window.confirm(question)) return;
      remove(meter, meter.rows.map(function (x) { return x.day; }), all);
    });
    return h('table', { className: 'list telegram-table' },
      h('thead', null, h('tr', null,
        ['Tag', 'Zeit', 'RSSI', 'Wert', 'Differenz', 'Telegramm'].map(function (t) { return h('th', { scope: 'col', text: t }); }),
        h('th', { scope: 'col' }, all))), body);
  }

  function renderDetail(meter) {
    detailEl.textContent = '';
    var place = inMasterData(meter)
      ? [meter.s.unit_name, meter.s.room, 'Platz ' + meter.s.meter_point_id].filter(Boolean).join(' · ')
      : 'Unbekannter Zähler';
    detailEl.appendChild(h('h2', null, typeBadge(meter.s), ' ', place));
    detailEl.appendChild(h('p', { className: 'meter-ident' },
      h('span', { className: 'mono', text: 'Zähler ' + meter.id }),
      ' · ' + [meter.s.manufacturer, meter.s.manufacturer_name].filter(Boolean).join(' ') +
      (meter.s.device_type_name ? ' · ' + meter.s.device_type_name : '')));
    detailEl.appendChild(remarks(meter));
    detailEl.appendChild(figures(meter));
    var table = telegramTable(meter);
    detailEl.appendChild(h('h3', { text: 'Verlauf' }));
    detailEl.appendChild(valueChart(meter, table));
    detailEl.appendChild(h('h3', null, 'Zuwachs je Tag ', derivedMark()));
    detailEl.appendChild(incrementChart(meter));
    detailEl.appendChild(h('h3', { text: 'Empfang' }));
    detailEl.appendChild(rssiChart(meter));
    detailEl.appendChild(h('h3', { text: 'Telegramme' }));
    detailEl.appendChild(h('p', { className: 'note error delete-error', hidden: true, role: 'alert' }));
    detailEl.appendChild(h('div', { className: 'table-wrap' }, table));
  }

  // ---- Deleting -----------------------------------------------------------

  function remove(meter, days, button) {
    button.disabled = true;
    var body = new URLSearchParams();
    body.append('csrf_token', csrf);
    body.append('meter', meter.id);
    days.forEach(function (d) { body.append('day', d); });
    fetch(deleteURL, { method: 'POST', body: body, credentials: 'same-origin',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' } })
      .then(function (res) {
        if (res.ok) return res.json();
        return res.text().then(function (text) { throw new Error(text.trim() || 'HTTP ' + res.status); },
          function () { throw new Error('HTTP ' + res.status); });
      })
      .then(function () { dropDays(meter, days); })
      .catch(function (err) {
        button.disabled = false;
        var box = detailEl.querySelector('.delete-error');
        if (box) { box.hidden = false; box.textContent = 'Löschen fehlgeschlagen: ' + err.message; }
      });
  }

  function dropDays(meter, days) {
    var gone = new Set(days);
    meter.rows = meter.rows.filter(function (r) { return !gone.has(r.day); });
    rows = rows.filter(function (r) { return r.meter_id !== meter.id || !gone.has(r.day); });
    if (meter.rows.length) {
      recompute(meter);
      return update();
    }
    var listed = visibleMeters();
    var at = listed.indexOf(meter);
    var next = listed[at + 1] || listed[at - 1] || null;
    meters.splice(meters.indexOf(meter), 1);
    var t = typeOf(meter.s);
    if (!--presentTypes[t]) { delete presentTypes[t]; state.types.delete(t); }
    state.selected = next ? next.id : null;
    update();
  }

  // ---- Selection, keys, drawing --------------------------------------------

  function select(id) {
    state.selected = id;
    update();
    if (id) detailEl.scrollIntoView({ block: 'nearest' });
  }

  function update() {
    var visible = renderList();
    var meter = state.selected && meters.find(function (m) { return m.id === state.selected; });
    if (!meter) state.selected = null;
    if (meter) renderDetail(meter); else renderOverview(visible);
    keepInAddress();
  }

  document.addEventListener('keydown', function (e) {
    if (e.key !== 'ArrowLeft' && e.key !== 'ArrowRight') return;
    if (e.altKey || e.ctrlKey || e.metaKey || e.shiftKey) return;
    var t = e.target;
    if (t && (t.tagName === 'SELECT' || t.tagName === 'TEXTAREA' || t.isContentEditable ||
      (t.tagName === 'INPUT' && /^(text|search|date|number|email|password)$/.test(t.type)))) return;
    var visible = visibleMeters();
    var at = state.selected ? visible.findIndex(function (m) { return m.id === state.selected; }) : -1;
    var pos = at + 1;  // 0 is the overview, also for a meter the filter hides
    pos = e.key === 'ArrowRight' ? Math.min(pos + 1, visible.length) : Math.max(pos - 1, 0);
    e.preventDefault();
    select(pos === 0 ? null : visible[pos - 1].id);
    var current = listEl.querySelector('[aria-current=true]');
    if (current) current.focus({ preventScroll: false });
  });

  if (searchEl) {
    searchEl.addEventListener('input', function () { state.search = searchEl.value; update(); });
  }
  if (rangeForm) {
    var button = rangeForm.querySelector('button[type=submit]');
    if (button) button.hidden = true;
    rangeForm.addEventListener('change', function (e) {
      if (e.target.type === 'date' && e.target.value) rangeForm.submit();
    });
  }

  update();
  if (window.performance && performance.mark) performance.mark('readings-drawn');
})();
