// An editable table over a list of text records, like a small spreadsheet:
// typing, pasting a block copied from a spreadsheet program, adding and
// removing rows, moving with the arrow keys. The form around it receives the
// rows as JSON when it is sent.
//
//   <input type="hidden" name="rows" data-grid-output="my-grid">
//   <div id="my-grid" data-grid data-rows="[…]" data-columns="[…]"
//        data-trailing data-add-label="+ Zeile"></div>
//
// A column: {"key", "label", "type": "text" | "email" | "select" | "hidden",
// "options": [[value, text], …], "placeholder", "list", "fillDown": true}.
// data-trailing keeps one empty row at the end, ready to type or paste into.
(function () {
  "use strict";

  function parseList(text, fallback) {
    try {
      var value = JSON.parse(text || "");
      return Array.isArray(value) ? value : fallback;
    } catch (e) {
      return fallback;
    }
  }

  function Grid(root) {
    this.root = root;
    this.columns = parseList(root.getAttribute("data-columns"), []);
    this.trailing = root.hasAttribute("data-trailing");
    this.visible = this.columns.filter(function (c) { return c.type !== "hidden"; });
    this.rows = [];
    this.build(parseList(root.getAttribute("data-rows"), []));
  }

  Grid.prototype.build = function (records) {
    var self = this;
    var table = document.createElement("table");
    table.className = "grid-table";
    var head = table.createTHead().insertRow();
    this.visible.forEach(function (column, index) {
      var th = document.createElement("th");
      th.scope = "col";
      th.textContent = column.label;
      if (column.fillDown) {
        var fill = document.createElement("button");
        fill.type = "button";
        fill.className = "grid-fill";
        fill.textContent = "↓";
        fill.title = "Wert der ersten Zeile in alle Zeilen übernehmen";
        fill.setAttribute("aria-label", column.label + ": Wert der ersten Zeile in alle Zeilen übernehmen");
        fill.addEventListener("click", function () { self.fillDown(index); });
        th.appendChild(fill);
      }
      head.appendChild(th);
    });
    var last = document.createElement("th");
    last.innerHTML = '<span class="visually-hidden">Zeile entfernen</span>';
    head.appendChild(last);
    this.body = table.createTBody();
    var wrap = document.createElement("div");
    wrap.className = "table-wrap grid-wrap";
    wrap.appendChild(table);
    var add = document.createElement("button");
    add.type = "button";
    add.className = "grid-add";
    add.textContent = this.root.getAttribute("data-add-label") || "+ Zeile";
    add.addEventListener("click", function () {
      var last = self.rows[self.rows.length - 1];
      var row = last && self.isEmpty(last) ? last : self.addRow({});
      self.focus(self.rows.indexOf(row), 0);
    });
    this.root.appendChild(wrap);
    this.root.appendChild(add);
    records.forEach(function (record) { self.addRow(record); });
    this.ensureTrailing();
    this.body.addEventListener("paste", function (event) { self.onPaste(event); });
    this.body.addEventListener("keydown", function (event) { self.onKey(event); });
    this.body.addEventListener("input", function () { self.ensureTrailing(); });
  };

  Grid.prototype.makeCell = function (column, value) {
    var input;
    if (column.type === "select") {
      input = document.createElement("select");
      (column.options || []).forEach(function (option) {
        var o = document.createElement("option");
        o.value = option[0];
        o.textContent = option[1];
        input.appendChild(o);
      });
      if (value && !Array.prototype.some.call(input.options, function (o) { return o.value === value; })) {
        var unknown = document.createElement("option");
        unknown.value = value;
        unknown.textContent = value;
        input.appendChild(unknown);
      }
      if (value) input.value = value;  // a new row starts with the first choice
    } else {
      input = document.createElement("input");
      input.type = column.type === "email" ? "email" : "text";
      input.value = value || "";
      input.autocomplete = "off";
      if (column.placeholder) input.placeholder = column.placeholder;
      if (column.list) input.setAttribute("list", column.list);
    }
    input.setAttribute("aria-label", column.label);
    input.setAttribute("data-key", column.key);
    return input;
  };

  Grid.prototype.addRow = function (record, before) {
    var self = this;
    var tr = document.createElement("tr");
    var row = { tr: tr, hidden: {}, cells: [] };
    this.columns.forEach(function (column) {
      if (column.type === "hidden") {
        row.hidden[column.key] = record[column.key] || "";
        return;
      }
      var td = document.createElement("td");
      var input = self.makeCell(column, record[column.key]);
      td.appendChild(input);
      tr.appendChild(td);
      row.cells.push(input);
    });
    var td = document.createElement("td");
    var remove = document.createElement("button");
    remove.type = "button";
    remove.className = "grid-remove";
    remove.textContent = "✕";
    remove.title = "Zeile entfernen";
    remove.setAttribute("aria-label", "Zeile entfernen");
    remove.addEventListener("click", function () { self.removeRow(row); });
    td.appendChild(remove);
    tr.appendChild(td);
    if (before) {
      this.body.insertBefore(tr, before.tr);
      this.rows.splice(this.rows.indexOf(before), 0, row);
    } else {
      this.body.appendChild(tr);
      this.rows.push(row);
    }
    return row;
  };

  Grid.prototype.removeRow = function (row) {
    var index = this.rows.indexOf(row);
    if (index < 0) return;
    row.tr.remove();
    this.rows.splice(index, 1);
    this.ensureTrailing();
    if (this.rows.length > 0) this.focus(Math.min(index, this.rows.length - 1), 0);
  };

  Grid.prototype.isEmpty = function (row) {
    var hidden = Object.keys(row.hidden).some(function (key) { return row.hidden[key] !== ""; });
    return !hidden && row.cells.every(function (input) {
      return input.tagName === "SELECT" || input.value.trim() === "";
    });
  };

  // One empty row at the end when the table keeps one, and never no row.
  Grid.prototype.ensureTrailing = function () {
    var last = this.rows[this.rows.length - 1];
    if (!last || (this.trailing && !this.isEmpty(last))) this.addRow({});
  };

  Grid.prototype.focus = function (rowIndex, cellIndex) {
    var row = this.rows[rowIndex];
    if (!row) return;
    var cell = row.cells[Math.max(0, Math.min(cellIndex, row.cells.length - 1))];
    if (cell) cell.focus();
  };

  Grid.prototype.position = function (target) {
    for (var r = 0; r < this.rows.length; r++) {
      var c = this.rows[r].cells.indexOf(target);
      if (c >= 0) return { row: r, cell: c };
    }
    return null;
  };

  Grid.prototype.onKey = function (event) {
    var at = this.position(event.target);
    if (!at || event.altKey || event.ctrlKey || event.metaKey) return;
    var input = event.target;
    var text = input.tagName === "INPUT";
    var atStart = text && input.selectionStart === 0 && input.selectionEnd === 0;
    var atEnd = text && input.selectionStart === input.value.length && input.selectionEnd === input.value.length;
    var move = null;
    if (event.key === "ArrowDown" && input.tagName !== "SELECT") move = [at.row + 1, at.cell];
    else if (event.key === "ArrowUp" && input.tagName !== "SELECT") move = [at.row - 1, at.cell];
    else if (event.key === "Enter" && !event.shiftKey) move = [at.row + 1, at.cell];
    else if (event.key === "Enter" && event.shiftKey) move = [at.row - 1, at.cell];
    else if (event.key === "ArrowLeft" && atStart) move = [at.row, at.cell - 1];
    else if (event.key === "ArrowRight" && atEnd) move = [at.row, at.cell + 1];
    if (!move) return;
    // Enter moves like in a spreadsheet instead of sending the form.
    event.preventDefault();
    if (move[0] >= this.rows.length && event.key === "Enter") {
      this.addRow({});
    }
    if (move[1] < 0 || move[1] >= this.rows[0].cells.length) return;
    this.focus(move[0], move[1]);
  };

  // A block copied from a spreadsheet: lines are rows, tabs separate cells,
  // filled in from the pasted cell on, with rows added as needed.
  Grid.prototype.onPaste = function (event) {
    var at = this.position(event.target);
    if (!at) return;
    var text = (event.clipboardData || window.clipboardData).getData("text");
    if (text.indexOf("\t") < 0 && text.indexOf("\n") < 0 && text.indexOf("\r") < 0) return;
    event.preventDefault();
    var lines = text.replace(/\r/g, "").split("\n");
    if (lines.length > 1 && lines[lines.length - 1] === "") lines.pop();
    var self = this;
    lines.forEach(function (line, i) {
      var rowIndex = at.row + i;
      while (rowIndex >= self.rows.length) self.addRow({});
      var row = self.rows[rowIndex];
      line.split("\t").forEach(function (part, j) {
        var input = row.cells[at.cell + j];
        if (!input) return;
        if (input.tagName === "SELECT") {
          // By its value, its text, or the short label its text begins with.
          var wanted = part.trim().toLowerCase();
          var match = Array.prototype.find.call(input.options, function (o) {
            var text = o.textContent.trim().toLowerCase();
            return o.value.toLowerCase() === wanted || text === wanted || text.split(" – ")[0] === wanted;
          });
          if (match) input.value = match.value;
        } else {
          input.value = part;
        }
      });
    });
    this.ensureTrailing();
    this.focus(at.row + lines.length - 1, at.cell);
  };

  Grid.prototype.fillDown = function (cellIndex) {
    if (this.rows.length === 0) return;
    var value = this.rows[0].cells[cellIndex].value;
    var self = this;
    this.rows.forEach(function (row) {
      if (!self.isEmpty(row) || row === self.rows[0]) row.cells[cellIndex].value = value;
    });
  };

  // Rows for which `hide` is true are not shown but still sent.
  Grid.prototype.filter = function (hide) {
    var self = this;
    var hidden = 0;
    this.rows.forEach(function (row) {
      var off = hide ? hide(self.record(row)) : false;
      row.tr.hidden = off;
      if (off) hidden++;
    });
    return hidden;
  };

  Grid.prototype.record = function (row) {
    var record = {};
    this.columns.forEach(function (column) {
      if (column.type === "hidden") record[column.key] = row.hidden[column.key];
    });
    this.visible.forEach(function (column, i) { record[column.key] = row.cells[i].value.trim(); });
    return record;
  };

  Grid.prototype.records = function () {
    var self = this;
    return this.rows.map(function (row) { return self.record(row); });
  };

  function mount(root) {
    if (!root.orvantaGrid) root.orvantaGrid = new Grid(root);
    return root.orvantaGrid;
  }

  document.querySelectorAll("[data-grid]").forEach(mount);

  document.addEventListener("submit", function (event) {
    var form = event.target;
    if (!(form instanceof HTMLFormElement)) return;
    form.querySelectorAll("[data-grid-output]").forEach(function (output) {
      var root = document.getElementById(output.getAttribute("data-grid-output"));
      if (root && root.orvantaGrid) output.value = JSON.stringify(root.orvantaGrid.records());
    });
  }, true);

  window.OrvantaGrid = { mount: mount };
})();
