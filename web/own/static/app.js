// Small behaviours shared by every page: confirmations, busy buttons, copying.
(function () {
  "use strict";

  document.addEventListener("submit", function (event) {
    var form = event.target;
    if (!(form instanceof HTMLFormElement)) return;
    var question = form.getAttribute("data-confirm");
    if (question && !window.confirm(question)) {
      event.preventDefault();
      return;
    }
    var busy = form.getAttribute("data-busy");
    if (busy !== null) {
      // Disabled after this tick, so that the pressed button's value is still sent.
      window.setTimeout(function () {
        var buttons = form.querySelectorAll("button, input[type=submit]");
        buttons.forEach(function (b) { b.disabled = true; });
        if (buttons.length > 0 && busy) {
          if (buttons[0].tagName === "INPUT") buttons[0].value = busy; else buttons[0].textContent = busy;
        }
      }, 0);
    }
  });

  document.addEventListener("click", function (event) {
    if (event.target instanceof Element && event.target.closest("[data-print]")) {
      window.print();
      return;
    }
    var el = event.target instanceof Element ? event.target.closest("[data-copy]") : null;
    if (!el) return;
    var source = document.getElementById(el.getAttribute("data-copy"));
    if (!source) return;
    var text = "value" in source ? source.value : source.textContent;
    var done = function () {
      if (el.hasAttribute("data-copied")) return;
      var before = el.textContent;
      el.setAttribute("data-copied", "");
      el.textContent = "Kopiert";
      window.setTimeout(function () {
        el.textContent = before;
        el.removeAttribute("data-copied");
      }, 1500);
    };
    if (navigator.clipboard && window.isSecureContext) {
      navigator.clipboard.writeText(text.trim()).then(done, function () {});
    } else {
      var area = document.createElement("textarea");
      area.value = text.trim();
      document.body.appendChild(area);
      area.select();
      try { document.execCommand("copy"); done(); } catch (e) { /* nothing to copy to */ }
      area.remove();
    }
  });
})();
