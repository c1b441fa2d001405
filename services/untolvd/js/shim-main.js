// Main part of the browser shim, loaded from /__vusk/shim-main.js.
document.addEventListener('DOMContentLoaded', function () {
  document.documentElement.setAttribute('data-vusk-main', 'loaded');
});
