// Live proof of the bridge: one command call and one event.
(async () => {
  const ping = document.getElementById('ping');
  const event = document.getElementById('event');
  if (!window.vrem) {
    ping.textContent = 'sem ponte';
    return;
  }
  window.vrem.listen('spike_event', (e) => {
    event.textContent = e.payload;
    document.body.dataset.event = 'ok';
  });
  try {
    ping.textContent = await window.vrem.invoke('ping');
    await window.vrem.invoke('spike_emit');
    document.body.dataset.ping = 'ok';
  } catch (err) {
    ping.textContent = 'falhou: ' + err;
  }
})();
