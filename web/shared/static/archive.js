// The archive page: a new range reloads the page; downloads leave the form's
// token out of the address; every removing step first says what it would
// remove and asks; a correction asks before it writes.
(function () {
  'use strict';

  var form = document.getElementById('archive-range');
  if (!form) return;
  var fromField = form.elements.from, toField = form.elements.to;
  var previewURL = form.dataset.previewUrl;
  var pageURL = previewURL.replace(/\/preview$/, '');

  function germanDay(day) {
    var p = (day || '').split('-');
    return p.length === 3 ? p[2] + '.' + p[1] + '.' + p[0] : day;
  }
  function range() { return 'from=' + encodeURIComponent(fromField.value) + '&to=' + encodeURIComponent(toField.value); }

  form.addEventListener('change', function (e) {
    if ((e.target === fromField || e.target === toField) && fromField.value && toField.value) {
      location.href = pageURL + '?' + range();
    }
  });

  var verbs = { delete: 'löschen', compress: 'komprimieren', purge: 'bereinigen' };
  var what = {
    delete: 'Gelöscht werden',
    compress: 'Beim Komprimieren entfallen',
    purge: 'Beim Bereinigen entfallen'
  };

  form.addEventListener('submit', function (e) {
    var button = e.submitter;
    if (!button) return;
    if (!fromField.value || !toField.value) return;
    e.preventDefault();
    if (button.name === 'format') {
      location.href = button.formAction + '?' + range() + '&format=' + encodeURIComponent(button.value);
      return;
    }
    var action = button.dataset.action;
    if (!action) return;
    button.disabled = true;
    fetch(previewURL + '?' + range() + '&action=' + action, { credentials: 'same-origin' })
      .then(function (res) {
        if (!res.ok) return res.text().then(function (t) { throw new Error(t.trim() || 'HTTP ' + res.status); });
        return res.json();
      })
      .then(function (c) {
        button.disabled = false;
        var span = germanDay(fromField.value) + ' – ' + germanDay(toField.value);
        var question = c.entries === 0
          ? 'Im Zeitraum ' + span + ' gibt es nichts zu ' + verbs[action] + '. Trotzdem ausführen?'
          : what[action] + ' im Zeitraum ' + span + ': ' + c.entries + ' Telegramme von ' + c.meters +
            ' Zählern an ' + c.days + ' Tagen. Das lässt sich nicht rückgängig machen. Jetzt ' + verbs[action] + '?';
        if (!window.confirm(question)) return;
        form.method = 'post';
        form.action = button.formAction;
        form.submit();
      })
      .catch(function (err) {
        button.disabled = false;
        window.alert('Die Vorschau ist fehlgeschlagen: ' + err.message);
      });
  });

  var correct = document.querySelector('form[data-confirm-correct]');
  if (correct) {
    correct.addEventListener('submit', function (e) {
      var f = correct.elements;
      var question = 'Den Zählerstand von Zähler ' + f.meter.value + ' am ' + germanDay(f.day.value) + ' auf ' +
        f.value.value + ' setzen? Der Eintrag dieses Tages wird ersetzt; das lässt sich nicht rückgängig machen.';
      if (!window.confirm(question)) e.preventDefault();
    });
  }
})();
