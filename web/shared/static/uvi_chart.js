// Year charts of the consumption information: the current year against the
// year before, one SVG per entry of window.QZ_UVI_CHARTS.
(function () {
  "use strict";
  var NS = "http://www.w3.org/2000/svg";
  var W = 960, H = 380, L = 54, R = 28, T = 28, B = 40;
  var SHORT = ["Jan", "Feb", "Mär", "Apr", "Mai", "Jun", "Jul", "Aug", "Sep", "Okt", "Nov", "Dez"];
  var LONG = ["Januar", "Februar", "März", "April", "Mai", "Juni", "Juli", "August", "September", "Oktober",
    "November", "Dezember"];

  function el(name, attrs, parent) {
    var e = document.createElementNS(NS, name);
    for (var k in attrs) e.setAttribute(k, attrs[k]);
    if (parent) parent.appendChild(e);
    return e;
  }
  function fmt(v, decimals) { return v.toFixed(decimals).replace(".", ","); }
  function scaleMax(max) {
    max = Math.max(max, 1);
    var p = Math.pow(10, Math.floor(Math.log10(max)));
    var steps = [1, 2, 2.5, 5, 10];
    for (var i = 0; i < steps.length; i++) if (steps[i] * p >= max - 1e-12) return steps[i] * p;
    return 10 * p;
  }
  // Pieces of consecutive found points; a month without a value breaks the line.
  function runs(points) {
    var out = [], run = [];
    points.forEach(function (p, i) {
      if (p.found) { run.push(i); } else if (run.length) { out.push(run); run = []; }
    });
    if (run.length) out.push(run);
    return out;
  }

  function draw(data, place) {
    var found = data.current.concat(data.prior).filter(function (p) { return p.found; });
    if (found.length === 0) {
      var p = document.createElement("p");
      p.className = "uvi-chart-empty";
      p.textContent = "Noch keine Verbrauchsdaten für " + data.year + " oder " + data.prior_year + ".";
      place.appendChild(p);
      return;
    }
    var max = scaleMax(Math.max.apply(null, found.map(function (p) { return p.value; })));
    var labelDecimals = max >= 20 ? 0 : max >= 2 ? 1 : 2;
    var pw = W - L - R, ph = H - T - B, slot = pw / 12;
    var x = function (i) { return L + slot * (i + 0.5); };
    var y = function (v) { return T + ph - (v / max) * ph; };
    var unit = data.value_unit, dec = data.decimals;
    var value = function (pt) { return pt.found ? fmt(pt.value, dec) + " " + unit : "keine Daten"; };

    var svg = el("svg", { viewBox: "0 0 " + W + " " + H, class: "uvi-svg", role: "group" });
    for (var g = 0; g <= 4; g++) {
      var gv = max * g / 4, gy = y(gv);
      el("line", { x1: L, x2: W - R, y1: gy, y2: gy, class: "uvi-grid" }, svg);
      el("text", { x: L - 8, y: gy + 4, "text-anchor": "end", class: "uvi-axis" }, svg).textContent = fmt(gv, labelDecimals);
    }
    SHORT.forEach(function (name, i) {
      el("text", { x: x(i), y: H - B + 22, "text-anchor": "middle", class: "uvi-axis" }, svg).textContent = name;
    });
    var active = data.active_index;
    el("line", { x1: x(active), x2: x(active), y1: T, y2: T + ph, class: "uvi-guide" }, svg);

    runs(data.current).forEach(function (run) {
      var top = run.map(function (i) { return x(i) + "," + y(data.current[i].value); }).join(" ");
      el("polygon", { points: x(run[0]) + "," + y(0) + " " + top + " " + x(run[run.length - 1]) + "," + y(0), class: "uvi-area" }, svg);
    });
    [["prior", "uvi-line-prior"], ["current", "uvi-line-current"]].forEach(function (s) {
      var series = data[s[0]];
      runs(series).forEach(function (run) {
        if (run.length > 1) {
          el("polyline", { points: run.map(function (i) { return x(i) + "," + y(series[i].value); }).join(" "), class: s[1] }, svg);
        }
        run.forEach(function (i) {
          el("circle", { cx: x(i), cy: y(series[i].value), r: i === active && s[0] === "current" ? 6 : 3.5, class: s[1] + "-dot" }, svg);
        });
      });
    });

    var cur = data.current[active];
    var callout = cur.found ? fmt(cur.value, dec) + " " + unit : "kein Wert";
    var cy = cur.found ? y(cur.value) - 14 : T + 14;
    var tx = Math.min(Math.max(x(active), L + 50), W - R - 50);
    el("text", { x: tx, y: Math.max(cy, T + 12), "text-anchor": "middle", class: "uvi-callout" }, svg).textContent = callout;

    var tip = document.createElement("div");
    tip.className = "uvi-tip";
    tip.hidden = true;
    data.current.forEach(function (c, i) {
      var pr = data.prior[i];
      var lines = [LONG[i] + (i === active ? " (aktueller Monat)" : ""), data.year + ": " + value(c),
        data.prior_year + ": " + value(pr)];
      if (c.found && pr.found && pr.value !== 0) {
        var change = (c.value - pr.value) / pr.value * 100;
        lines.push((change >= 0 ? "▲ " : "▼ ") + fmt(Math.abs(change), 1) + " % ggü. " + data.prior_year);
      }
      var hit = el("rect", { x: L + slot * i, y: T, width: slot, height: ph, class: "uvi-slot", tabindex: "0",
        role: "img", "aria-label": lines.join(", ") }, svg);
      var showTip = function () {
        tip.innerHTML = "";
        lines.forEach(function (t, k) {
          var d = document.createElement(k === 0 ? "strong" : "div");
          d.textContent = t;
          tip.appendChild(d);
        });
        tip.hidden = false;
        tip.style.left = ((x(i) / W) * 100) + "%";
      };
      hit.addEventListener("mouseenter", showTip);
      hit.addEventListener("focus", showTip);
      hit.addEventListener("mouseleave", function () { tip.hidden = true; });
      hit.addEventListener("blur", function () { tip.hidden = true; });
    });

    place.appendChild(svg);
    place.appendChild(tip);
    var legend = document.createElement("p");
    legend.className = "uvi-legend";
    legend.innerHTML = '<span class="uvi-key current"></span>' + data.year + " (aktueller Zeitraum) " +
      '<span class="uvi-key prior"></span>' + data.prior_year + " (Vorjahr)";
    place.appendChild(legend);
  }

  function start() {
    (window.QZ_UVI_CHARTS || []).forEach(function (data) {
      var place = document.getElementById(data.dom_id);
      if (place && !place.hasChildNodes()) draw(data, place);
    });
  }
  if (document.readyState === "loading") document.addEventListener("DOMContentLoaded", start); else start();
})();
