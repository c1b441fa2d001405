// Boot part of the browser shim, inlined into every shimmed page: marks the
// root element with the page's group, app and location.
(function () {
  var s = document.currentScript;
  if (!s) return;
  document.documentElement.setAttribute('data-vusk-booted',
    [s.getAttribute('data-vusk-group'), s.getAttribute('data-vusk-app'),
     s.getAttribute('data-vusk-location')].join('|'));
})();
