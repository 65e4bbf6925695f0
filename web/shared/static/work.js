// The page of long work: asks for its state every second and shows it,
// without reloading; stops asking when the work has ended.
(function () {
  "use strict";
  var page = document.querySelector(".work[data-status]");
  if (!page) return;
  var bar = page.querySelector(".work-bar");
  var count = page.querySelector(".work-done");
  var time = page.querySelector(".work-time");
  var state = page.querySelector(".work-state");
  var ok = page.querySelector(".work-ok");
  var error = page.querySelector(".work-error");
  var stop = page.querySelector(".work-stop");
  function show(s) {
    bar.max = Math.max(s.total, 1);
    bar.value = s.done;
    bar.textContent = s.count;
    count.textContent = s.count;
    time.textContent = s.seconds + " s";
    state.textContent = s.running ? (s.stopping ? "wird angehalten …" : "läuft") : "fertig";
    ok.textContent = s.ok;
    ok.hidden = !s.ok;
    error.textContent = s.error;
    error.hidden = !s.error;
    stop.hidden = !s.running;
    var button = stop.querySelector("button");
    if (button) button.disabled = s.stopping;
  }
  function ask() {
    fetch(page.getAttribute("data-status"), { cache: "no-store", credentials: "same-origin" })
      .then(function (r) { return r.ok ? r.json() : null; })
      .then(function (s) {
        if (!s) return;
        show(s);
        if (s.running) setTimeout(ask, 1000);
      })
      .catch(function () { setTimeout(ask, 3000); });
  }
  if (state.textContent !== "fertig") setTimeout(ask, 500);
})();
