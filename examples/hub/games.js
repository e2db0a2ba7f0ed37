// The sample Hub's game list: the catalogue comes from the service (through
// the zephrin scheme, which forwards /api/ to it); installing shows the
// "game-download" events as a progress bar; installed games play from disk.
(function () {
  const api = window.__ZEPHRIN__;
  const list = document.getElementById("games");
  if (!api || !list) return;
  const rows = {};

  function row(game) {
    const li = document.createElement("li");
    const title = document.createElement("strong");
    title.textContent = `${game.title || game.id} ${game.version}`;
    const state = document.createElement("span");
    const bar = document.createElement("progress");
    bar.max = 1; bar.value = 0; bar.hidden = true;
    const button = document.createElement("button");
    li.append(title, state, bar, button);
    rows[game.id] = { game, state, bar, button };
    return li;
  }

  function show(id, installed) {
    const r = rows[id];
    if (!r) return;
    r.bar.hidden = true;
    if (installed) {
      r.state.textContent = `installed (${installed.version})`;
      r.button.textContent = "Play";
      r.button.onclick = () => { location.href = `/${installed.path}/game.html`; };
    } else {
      r.state.textContent = "not installed";
      r.button.textContent = "Install";
      r.button.onclick = () => install(id);
    }
  }

  function install(id) {
    const r = rows[id];
    r.button.disabled = true;
    r.state.textContent = "queued";
    api.invoke("game_install", { id, version: r.game.version, download: r.game.download, notes: r.game.notes || {} })
      .then((installed) => show(id, installed))
      .catch((error) => { r.state.textContent = `failed: ${error}`; })
      .finally(() => { r.button.disabled = false; });
  }

  api.event.listen("game-download", (event) => {
    const s = event.payload;
    const r = rows[s.id];
    if (!r) return;
    r.state.textContent = s.state + (s.error ? `: ${s.error}` : "");
    r.bar.hidden = s.state === "done" || s.state === "cancelled";
    if (s.total) { r.bar.max = s.total; r.bar.value = s.received; } else { r.bar.removeAttribute("value"); }
  });

  Promise.all([
    fetch("/api/sample/catalog").then((a) => a.json()).then((c) => c.games).catch(() => []),
    api.invoke("games_installed").catch(() => []),
  ]).then(([catalogue, installed]) => {
    list.textContent = "";
    const byId = {};
    for (const g of installed) byId[g.id] = g;
    // Installed games stay listed when the service is gone.
    for (const g of installed) if (!catalogue.some((c) => c.id === g.id)) catalogue.push({ id: g.id, version: g.version });
    if (!catalogue.length) list.textContent = "No games: the sample service isn't running.";
    for (const g of catalogue) { list.append(row(g)); show(g.id, byId[g.id]); }
  });
})();
