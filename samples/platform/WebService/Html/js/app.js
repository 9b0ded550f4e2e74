// The web console's start-up: shows the platform's version from config.
window.onload = function () {
  document.getElementById('status').textContent = '服务正在运行 (sample)';
};
