// Stand-in interface page: says it is ready once the bridge answers.
const status = document.getElementById("status");
window.webkit.messageHandlers.kelvo
  .postMessage(JSON.stringify({ cmd: "app.name", args: {} }))
  .then((text) => {
    const reply = JSON.parse(text);
    status.textContent = reply.ok ? `${reply.value} is ready` : reply.error;
  });
window.addEventListener("kelvo-event", (e) => {
  status.textContent = `event ${e.detail.event}`;
});
