// The sample Hub talks to the application through window.__ZEPHRIN__.
const api = window.__ZEPHRIN__;
const info = document.getElementById("info");
const events = document.getElementById("events");

function show(name, payload) {
  const li = document.createElement("li");
  li.textContent = `${new Date().toLocaleTimeString()} ${name}: ${JSON.stringify(payload)}`;
  events.prepend(li);
}

if (!api) {
  info.textContent = "This page is not running inside Zephrin desktop.";
} else {
  api.invoke("app_info", {})
    .then((answer) => { info.textContent = JSON.stringify(answer, null, 2); })
    .catch((error) => { info.textContent = `app_info failed: ${error}`; });

  for (const name of ["game-download", "games-changed", "component-download", "update-download", "sample-ping"]) {
    api.event.listen(name, (event) => show(name, event.payload)).catch((error) => show(name, `not allowed: ${error}`));
  }
  document.getElementById("ping").addEventListener("click", () => {
    api.event.emit("sample-ping", { at: Date.now() });
  });
}
