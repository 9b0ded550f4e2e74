// Reads the state of the installer's page from outside: connects to the
// DevTools port of the engine's headless browser (ZIR_DEVTOOLS_PORT) and
// prints the JSON value of one expression evaluated in the page.
// Usage: node --experimental-websocket page_probe.js <port> <expression>
'use strict';

const kTimeoutMs = 15000;

async function main() {
  const [port, expression] = process.argv.slice(2);
  const timer = setTimeout(() => { console.error('page_probe: timed out'); process.exit(3); }, kTimeoutMs);
  const list = await (await fetch('http://127.0.0.1:' + port + '/json/list')).json();
  const page = list.find((t) => t.type === 'page' && t.webSocketDebuggerUrl);
  if (!page) throw new Error('no page target');
  const ws = new WebSocket(page.webSocketDebuggerUrl);
  await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = () => reject(new Error('connect failed')); });
  const body = /\breturn\b/.test(expression) ? '(function(){' + expression + '})()' : expression;
  ws.send(JSON.stringify({ id: 1, method: 'Runtime.evaluate', params: { expression: body, returnByValue: true } }));
  const reply = await new Promise((resolve) => {
    ws.onmessage = (m) => { const msg = JSON.parse(m.data); if (msg.id === 1) resolve(msg); };
  });
  ws.close();
  clearTimeout(timer);
  if (reply.error || reply.result.exceptionDetails) {
    console.error('page_probe: script failed');
    process.exit(2);
  }
  console.log(JSON.stringify(reply.result.result.value));
}

main().catch((e) => { console.error('page_probe: ' + e.message); process.exit(1); });
