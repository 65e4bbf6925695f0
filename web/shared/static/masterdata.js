// The master data overview: search and filters over the meter points, and
// the dialogs for units, meter points, meters and swaps, filled from the
// clicked element. The dialogs are plain forms; without this script their
// links open them through the server instead.
(function () {
  "use strict";

  // --- The table tabs: the meters filter and the CSV areas ---

  var meters = document.getElementById("meters-grid");
  var current = document.getElementById("meters-current");
  if (meters && meters.orvantaGrid && current) {
    var note = document.getElementById("meters-hidden");
    var filter = function () {
      var hidden = meters.orvantaGrid.filter(current.checked ? function (r) { return r.removed_at !== ""; } : null);
      note.hidden = hidden === 0;
      note.textContent = hidden + (hidden === 1 ? " ausgebauter Zähler ist ausgeblendet." : " ausgebaute Zähler sind ausgeblendet.");
    };
    current.addEventListener("change", filter);
    filter();
  }
  // Opening one CSV area closes the other.
  document.querySelectorAll("details.csv").forEach(function (area) {
    area.addEventListener("toggle", function () {
      if (!area.open) return;
      area.parentElement.querySelectorAll("details.csv").forEach(function (other) {
        if (other !== area) other.open = false;
      });
      var text = area.querySelector("textarea[data-select]");
      if (text) text.select();
    });
  });

  var structure = document.querySelector("[data-structure]");
  if (!structure) return;
  var today = structure.getAttribute("data-day") || "";

  function fold(text) { return (text || "").toLocaleLowerCase("de"); }

  // --- Search and the filters "Was fehlt noch?" ---

  var search = document.getElementById("md-search");
  var count = document.getElementById("md-count");
  var filters = Array.prototype.slice.call(structure.querySelectorAll("[data-filter]"));
  var units = Array.prototype.slice.call(structure.querySelectorAll("details.md-unit"));
  units.forEach(function (u) { u.setAttribute("data-was-open", u.open ? "1" : ""); });

  function applyFilter() {
    var query = fold(search.value.trim());
    var wanted = filters.filter(function (f) { return f.checked; }).map(function (f) { return f.getAttribute("data-filter"); });
    var filtering = query !== "" || wanted.length > 0;
    var places = structure.querySelectorAll(".md-place");
    var shown = 0;
    places.forEach(function (place) {
      var matches = (query === "" || (place.getAttribute("data-search") || "").indexOf(query) >= 0) &&
        (wanted.length === 0 || wanted.some(function (f) { return place.hasAttribute("data-" + f); }));
      place.hidden = filtering && !matches;
      if (!place.hidden) shown++;
    });
    units.forEach(function (unit) {
      var visible = unit.querySelectorAll(".md-place:not([hidden])").length;
      var titleMatch = query !== "" && wanted.length === 0 &&
        fold(unit.getAttribute("data-unit")).indexOf(query) >= 0;
      unit.hidden = filtering && visible === 0 && !titleMatch;
      unit.open = filtering ? visible > 0 : unit.getAttribute("data-was-open") === "1";
    });
    count.hidden = !filtering;
    count.textContent = shown + " von " + places.length + " Zählerplätzen";
  }

  search.addEventListener("input", applyFilter);
  search.addEventListener("keydown", function (event) {
    if (event.key === "Enter") event.preventDefault();
  });
  filters.forEach(function (f) { f.addEventListener("change", applyFilter); });

  // --- Dialogs ---

  var defaults = { swap: { start_reading: "0", day: today } };

  function placeOf(id) {
    return Array.prototype.find.call(structure.querySelectorAll("[data-place]"), function (p) {
      return p.getAttribute("data-place") === id;
    });
  }

  // Candidates of the place's kind first; the browser narrows them by the
  // digits typed.
  function orderCandidates(kind) {
    var list = document.getElementById("md-candidates");
    var options = Array.prototype.slice.call(list.options);
    options.sort(function (a, b) {
      return (a.getAttribute("data-kind") === kind ? 0 : 1) - (b.getAttribute("data-kind") === kind ? 0 : 1);
    });
    options.forEach(function (o) { list.appendChild(o); });
  }

  // Places offered when a received meter is taken over: empty places of its
  // kind first.
  function orderPlaces(kind) {
    var list = document.getElementById("md-place-ids");
    var rank = function (o) {
      var place = placeOf(o.value);
      if (!place) return 3;
      var sameKind = place.getAttribute("data-kind") === kind;
      var empty = place.hasAttribute("data-nometer");
      return sameKind && empty ? 0 : sameKind ? 1 : 2;
    };
    var options = Array.prototype.slice.call(list.options);
    options.sort(function (a, b) { return rank(a) - rank(b); });
    options.forEach(function (o) { list.appendChild(o); });
  }

  function fill(kind, dialog, values) {
    var base = defaults[kind] || {};
    dialog.querySelectorAll("input[name], select[name]").forEach(function (input) {
      if (input.name === "csrf_token" || input.name === "md_version" || input.type === "submit") return;
      var from = input.getAttribute("data-from") || input.name;
      var value = values[from] !== undefined ? values[from] : base[from] !== undefined ? base[from] : "";
      if (input.tagName === "SELECT") {
        input.value = value || input.options[0].value;
      } else {
        input.value = value;
      }
    });
    var existing = !!(values.original_id || values.original_number);
    dialog.querySelectorAll("[data-existing]").forEach(function (b) { b.hidden = !existing; });
    dialog.querySelectorAll("[data-key]").forEach(function (key) { key.type = "password"; });
    dialog.querySelectorAll("[data-reveal]").forEach(function (b) { b.textContent = "zeigen"; });
  }

  function prepareMeter(dialog, values) {
    var takeOver = values.take_over === "1";
    dialog.querySelector("[data-move]").hidden = !(values.original_number || takeOver);
    dialog.querySelector("[data-removal]").hidden = !values.removed_at;
    dialog.querySelector("[data-next]").hidden = !values.next_place;
    var place = placeOf(values.meter_point_id || "");
    var kind = values.kind || (place ? place.getAttribute("data-kind") : "");
    orderCandidates(kind);
    if (takeOver) orderPlaces(kind);
  }

  function prepareSwap(dialog, values) {
    dialog.querySelector("[data-outgoing]").textContent = values.outgoing ? "Bisher: Zähler " + values.outgoing : "";
    dialog.querySelector('[data-hint="factor"]').textContent = values.factor
      ? "Vom alten Gerät übernommen — beim neuen Modell oft ein anderer."
      : "War beim alten Gerät leer.";
    dialog.querySelector('[data-hint="freeze_month"]').textContent = values.freeze_month
      ? "Vom alten Gerät übernommen."
      : "War beim alten Gerät leer: kein Rücksetzen zum Stichtag.";
    var place = placeOf(values.meter_point_id || "");
    orderCandidates(place ? place.getAttribute("data-kind") : "");
  }

  var firstField = {
    unit: function (v) { return v.original_id ? "area" : "id"; },
    meterpoint: function (v) { return v.original_id ? "room" : "id"; },
    meter: function (v) { return v.original_number ? "installed_at" : v.take_over ? "meter_point_id" : "number"; },
    swap: function () { return "outgoing_end_reading"; }
  };

  function openDialog(kind, values) {
    var dialog = document.getElementById("dlg-" + kind);
    if (!dialog) return;
    if (dialog.open) dialog.close();
    fill(kind, dialog, values);
    if (kind === "meter") prepareMeter(dialog, values);
    if (kind === "swap") prepareSwap(dialog, values);
    dialog.showModal();
    var field = dialog.querySelector('[name="' + firstField[kind](values) + '"]');
    if (field) field.focus();
  }

  function valuesOf(link) {
    try {
      return JSON.parse(link.getAttribute("data-values") || "{}");
    } catch (e) {
      return {};
    }
  }

  structure.addEventListener("click", function (event) {
    var target = event.target instanceof Element ? event.target : null;
    if (!target) return;
    var link = target.closest("[data-dialog]");
    if (link) {
      event.preventDefault();
      openDialog(link.getAttribute("data-dialog"), valuesOf(link));
      return;
    }
    var close = target.closest("[data-close]");
    if (close) {
      event.preventDefault();
      close.closest("dialog").close();
      return;
    }
    // The buttons sit inside the field's label, which would pass the click on.
    var now = target.closest("button[data-today]");
    if (now) {
      event.preventDefault();
      var field = now.closest("form").querySelector('[name="' + now.getAttribute("data-today") + '"]');
      if (field) field.value = today;
      return;
    }
    var reveal = target.closest("button[data-reveal]");
    if (reveal) {
      event.preventDefault();
      var key = reveal.parentElement.querySelector("[data-key]");
      var hidden = key.type === "password";
      key.type = hidden ? "text" : "password";
      reveal.textContent = hidden ? "verbergen" : "zeigen";
    }
  });

  // A dialog the server opened (a link followed without this script, or the
  // next place after saving) becomes a modal one.
  var params = new URLSearchParams(window.location.search);
  var open = params.get("open");
  var asked = params.get("dialog");
  if (open !== null || asked !== null) {
    var values = {};
    if (open !== null) {
      var place = placeOf(open);
      var link = place ? place.querySelector(".md-meter [data-dialog], .md-place-action [data-dialog=meter]") : null;
      if (place) {
        var unit = place.closest("details");
        if (unit) unit.open = true;
        place.scrollIntoView({ block: "center" });
      }
      asked = link ? "meter" : null;
      values = link ? valuesOf(link) : {};
    } else {
      try { values = JSON.parse(params.get("v") || "{}"); } catch (e) { asked = null; }
    }
    ["open", "dialog", "v"].forEach(function (name) { params.delete(name); });
    var rest = params.toString();
    window.history.replaceState(null, "", window.location.pathname + (rest ? "?" + rest : ""));
    document.querySelectorAll("dialog[open]").forEach(function (d) { d.close(); });
    if (asked) openDialog(asked, values);
  }
})();
