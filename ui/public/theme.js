// Before the first paint, so a dark window never flashes light. A file of its own: the page's
// security policy runs no inline script.
(function () {
  var stored = null;
  try {
    stored = window.localStorage.getItem("kelvo-theme");
  } catch (e) {
    // Storage can be refused; the system's theme then holds.
  }
  var theme = stored === null ? "system" : stored;
  if (theme === "system") {
    theme = window.matchMedia("(prefers-color-scheme: dark)").matches ? "dark" : "light";
  }
  document.documentElement.setAttribute("data-theme", theme);
})();
