// Month navigation of the consumption information: newest month first,
// arrows and the left/right keys step between the months.
(function () {
  "use strict";
  var sections = Array.prototype.slice.call(document.querySelectorAll(".uvi-month"));
  var prev = document.querySelector(".uvi-prev");
  var next = document.querySelector(".uvi-next");
  var label = document.querySelector(".uvi-current");
  var print = document.querySelector(".uvi-print");
  if (print) print.addEventListener("click", function () { window.print(); });
  // A statement prints alone: the months step aside while it does.
  Array.prototype.forEach.call(document.querySelectorAll(".uvi-statement-print"), function (button) {
    button.addEventListener("click", function () {
      var own = button.closest(".uvi-statement");
      document.body.classList.add("uvi-print-statement");
      if (own) own.classList.add("uvi-printing");
      window.print();
    });
  });
  window.addEventListener("afterprint", function () {
    document.body.classList.remove("uvi-print-statement");
    Array.prototype.forEach.call(document.querySelectorAll(".uvi-printing"), function (s) { s.classList.remove("uvi-printing"); });
  });
  if (sections.length === 0) return;
  var current = sections.length - 1;
  function show(i) {
    current = Math.max(0, Math.min(sections.length - 1, i));
    sections.forEach(function (s, k) { s.hidden = k !== current; });
    if (label) label.textContent = sections[current].getAttribute("data-label");
    if (prev) { prev.disabled = current === 0; prev.setAttribute("aria-disabled", String(current === 0)); }
    var last = current === sections.length - 1;
    if (next) { next.disabled = last; next.setAttribute("aria-disabled", String(last)); }
    document.dispatchEvent(new CustomEvent("uvi-month-shown", { detail: sections[current].getAttribute("data-month") }));
  }
  if (prev) prev.addEventListener("click", function () { show(current - 1); });
  if (next) next.addEventListener("click", function () { show(current + 1); });
  document.addEventListener("keydown", function (e) {
    var t = e.target;
    if (t && (t.tagName === "INPUT" || t.tagName === "TEXTAREA" || t.isContentEditable)) return;
    if (e.key === "ArrowLeft") show(current - 1);
    if (e.key === "ArrowRight") show(current + 1);
  });
  // Printing shows every month, one section each.
  window.addEventListener("beforeprint", function () { sections.forEach(function (s) { s.hidden = false; }); });
  window.addEventListener("afterprint", function () { show(current); });
  show(current);
})();
