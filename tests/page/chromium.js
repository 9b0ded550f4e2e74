// A headless Chromium driven over the DevTools protocol, for the page tests.
// Node's built-in WebSocket (node --experimental-websocket) carries the
// protocol; the browser runs in its own process group with a fresh profile and
// is ended by that group's id, so no browser process outlives a test run.
'use strict';
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const kBrowserStartMs = 30000;  // first start on a busy 2-core machine is slow
const kCommandMs = 20000;

function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

async function waitFor(predicate, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await predicate();
    if (value) return value;
    if (Date.now() > end) throw new Error('timed out waiting for ' + what);
    await sleep(50);
  }
}

class Browser {
  static async launch(executable = '/usr/bin/chromium') {
    const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'zir-page-'));
    const args = ['--headless=new', '--disable-gpu', '--no-first-run', '--no-default-browser-check',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-extensions', '--user-data-dir=' + profile, '--remote-debugging-port=0', 'about:blank'];
    // The sandbox cannot start as root (CI containers); keep it otherwise.
    if (process.getuid && process.getuid() === 0) args.unshift('--no-sandbox');
    const child = spawn(executable, args, { detached: true, stdio: ['ignore', 'ignore', 'pipe'] });
    child.stderr.on('data', () => {});
    const b = new Browser(child, profile);
    try {
      const portFile = path.join(profile, 'DevToolsActivePort');
      const text = await waitFor(() => fs.existsSync(portFile) && fs.readFileSync(portFile, 'utf8'),
        kBrowserStartMs, 'the browser to start');
      const [port, wsPath] = text.trim().split('\n');
      await b.connect('ws://127.0.0.1:' + port + wsPath);
    } catch (e) {
      b.close();
      throw e;
    }
    return b;
  }

  constructor(child, profile) {
    this.child = child;
    this.profile = profile;
    this.nextId = 1;
    this.pending = new Map();
    this.listeners = [];
  }

  connect(url) {
    return new Promise((resolve, reject) => {
      this.ws = new WebSocket(url);
      this.ws.onopen = () => resolve();
      this.ws.onerror = (e) => reject(new Error('DevTools connection failed'));
      this.ws.onmessage = (m) => this.dispatch(JSON.parse(m.data));
    });
  }

  dispatch(msg) {
    if (msg.id && this.pending.has(msg.id)) {
      const { resolve, reject, timer } = this.pending.get(msg.id);
      this.pending.delete(msg.id);
      clearTimeout(timer);
      if (msg.error) reject(new Error(msg.error.message)); else resolve(msg.result);
      return;
    }
    for (const l of this.listeners) l(msg);
  }

  send(method, params = {}, sessionId) {
    const id = this.nextId++;
    const msg = { id, method, params };
    if (sessionId) msg.sessionId = sessionId;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(method + ' timed out'));
      }, kCommandMs);
      this.pending.set(id, { resolve, reject, timer });
      this.ws.send(JSON.stringify(msg));
    });
  }

  async newPage(width, height) {
    const { targetId } = await this.send('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.send('Target.attachToTarget', { targetId, flatten: true });
    const page = new Page(this, targetId, sessionId);
    await page.send('Emulation.setDeviceMetricsOverride', { width, height, deviceScaleFactor: 1, mobile: false });
    await page.send('Emulation.setDefaultBackgroundColorOverride', { color: { r: 0, g: 0, b: 0, a: 0 } });
    await page.send('Page.enable');
    await page.send('Runtime.enable');
    return page;
  }

  close() {
    try { if (this.ws) this.ws.close(); } catch (e) { /* already gone */ }
    try { process.kill(-this.child.pid, 'SIGKILL'); } catch (e) { /* already gone */ }
    fs.rmSync(this.profile, { recursive: true, force: true });
  }
}

class Page {
  constructor(browser, targetId, sessionId) {
    this.browser = browser;
    this.targetId = targetId;
    this.sessionId = sessionId;
    this.bindingCalls = [];
    this.loaded = false;
    browser.listeners.push((msg) => {
      if (msg.sessionId !== sessionId) return;
      if (msg.method === 'Runtime.bindingCalled') this.bindingCalls.push(msg.params.payload);
      if (msg.method === 'Page.loadEventFired') this.loaded = true;
    });
  }

  send(method, params) { return this.browser.send(method, params, this.sessionId); }

  async addBinding(name) { await this.send('Runtime.addBinding', { name }); }

  async load(url) {
    this.loaded = false;
    this.bindingCalls = [];
    await this.send('Page.navigate', { url });
    await waitFor(() => this.loaded, kCommandMs, 'the page to load');
  }

  // Value of an expression (a function body when it contains "return").
  async eval(expression) {
    const body = /\breturn\b/.test(expression) ? '(function(){' + expression + '})()' : expression;
    const r = await this.send('Runtime.evaluate', { expression: body, returnByValue: true, awaitPromise: true });
    if (r.exceptionDetails) throw new Error('script failed: ' + expression + ': ' + r.exceptionDetails.text);
    return r.result.value;
  }

  // A real mouse click at a point of the viewport.
  async click(x, y) {
    for (const type of ['mouseMoved', 'mousePressed', 'mouseReleased']) {
      await this.send('Input.dispatchMouseEvent', { type, x, y, button: 'left', clickCount: type === 'mouseMoved' ? 0 : 1 });
    }
  }

  async centreOf(selector) {
    const r = await this.eval('return (function(){var e=document.querySelector(' + JSON.stringify(selector) +
      ');if(!e)return null;var b=e.getBoundingClientRect();return {x:b.left+b.width/2,y:b.top+b.height/2};})()');
    if (!r) throw new Error('no element ' + selector);
    return r;
  }

  async clickOn(selector) {
    const p = await this.centreOf(selector);
    await this.click(p.x, p.y);
  }

  async screenshot(file) {
    const { data } = await this.send('Page.captureScreenshot', { format: 'png' });
    fs.writeFileSync(file, Buffer.from(data, 'base64'));
  }

  async close() { await this.browser.send('Target.closeTarget', { targetId: this.targetId }); }
}

module.exports = { Browser, waitFor, sleep };
