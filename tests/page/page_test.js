// The installer page in a real headless Chromium: the functions and controls
// the native side relies on, and what the operator sees.
// Usage: node --experimental-websocket page_test.js <built page.html> [screenshot folder]
'use strict';
const assert = require('assert');
const path = require('path');
const { Browser, waitFor, sleep } = require('./chromium');

const pageFile = path.resolve(process.argv[2] || '');
const shotFolder = process.argv[3];
const kWaitMs = 8000;  // generous: jQuery's fades and the CI machine are slow

// The scripts the native side runs, as it runs them.
const kDrives = [
  { list: 'D盘-tavrin&nbsp;&nbsp;(剩余:12GB)' },
  { list: 'E盘-tavrin&nbsp;&nbsp;(剩余:800MB)' },
  { list: 'C盘-tavrin&nbsp;&nbsp;(剩余:31GB)' },
];
const kInstallScript = "$('#msg').html('正在下载文件...');panData=" + JSON.stringify(kDrives) + ';refresh();';
const kUninstallScript = "$('#msg').html('正在删除文件...');uninstall();";
const kMsg = {
  mini: '{"c":"window","a":"mini","uid":"","data":{}}',
  close: '{"c":"window","a":"close","uid":"","data":{}}',
  install: (pan) => '{"c":"sys","a":"install","uid":"","data":{"val":"' + pan + '"}}',
};

const visible = (sel) => "return $('" + sel + "').is(':visible')";
const text = (sel) => "return $('" + sel + "').text()";

async function dropDownOpen(page) {
  return page.eval("return $('#toggle').hasClass('actives') && $('#content').is(':visible') && $('.triangle').is(':visible')");
}

const cases = [
  ['initial state before the native side answers', async (page) => {
    assert.strictEqual(await page.eval('return document.title'), '安装');
    assert.strictEqual(await page.eval(text('.title')), 'Quorra网吧管理平台-安装');
    assert.strictEqual(await page.eval(text('#toggle')), 'C盘');
    assert.strictEqual(await page.eval(text('#startInstall')), '立即安装');
    assert.strictEqual(await page.eval(text('#msg')), '正在下载文件……');
    assert.strictEqual(await page.eval('return t'), 1);
    for (const sel of ['#msg', '#progressBar', '#content', '.triangle']) {
      assert.strictEqual(await page.eval(visible(sel)), false, sel + ' starts hidden');
    }
    assert.strictEqual(await page.eval("return $('#xieyi').is(':checked') && $('#kuaijie').is(':checked')"), true);
    assert.strictEqual(await page.eval("return $('.left').text()"), '已阅读并同意《许可协议》');
    assert.strictEqual(await page.eval("return $('.right').text()"), '创建桌面快捷方式');
    assert.strictEqual(await page.eval("return $('.installLogo')[0].complete && $('.installLogo')[0].naturalWidth > 0"), true,
      'the logo decodes');
    // The box is 600 x 400 on #333; nothing outside it is painted.
    assert.deepStrictEqual(await page.eval("var b=$('.box')[0].getBoundingClientRect();return [b.width,b.height]"), [600, 400]);
    assert.strictEqual(await page.eval("return getComputedStyle($('.box')[0]).backgroundColor"), 'rgb(51, 51, 51)');
    assert.strictEqual(await page.eval("return getComputedStyle(document.body).backgroundColor"), 'rgba(0, 0, 0, 0)');
    assert.strictEqual(await page.eval("return getComputedStyle($('#msg')[0]).color"), 'rgb(0, 204, 153)');
  }],

  ['drive list D, E, C preselects D盘 in order', async (page) => {
    await page.eval(kInstallScript);
    assert.strictEqual(await page.eval(text('#toggle')), 'D盘');
    assert.deepStrictEqual(await page.eval("return $('#content li.item-list').map(function(){return $(this).text()}).get()"),
      ['D盘-tavrin\u00a0\u00a0(剩余:12GB)', 'E盘-tavrin\u00a0\u00a0(剩余:800MB)', 'C盘-tavrin\u00a0\u00a0(剩余:31GB)']);
    assert.strictEqual(await page.eval(text('#msg')), '正在下载文件...');
    // Only C: C is preselected; running refresh again replaces, never appends.
    await page.eval("panData=[{\"list\":\"C盘-tavrin&nbsp;&nbsp;(剩余:1GB)\"}];refresh();");
    assert.strictEqual(await page.eval(text('#toggle')), 'C盘');
    assert.strictEqual(await page.eval("return $('#content li').length"), 1);
  }],

  ['drop-down opens, closes on a second click and on the body, and picks a drive', async (page) => {
    await page.eval(kInstallScript);
    await page.clickOn('#toggle');
    await waitFor(() => dropDownOpen(page), kWaitMs, 'the drop-down to open');
    await page.clickOn('#toggle');
    await waitFor(async () => !(await page.eval(visible('#content'))), kWaitMs, 'a second click to close it');
    assert.strictEqual(await page.eval("return $('#toggle').hasClass('actives') || $('.triangle').is(':visible')"), false);

    await page.clickOn('#toggle');
    await waitFor(() => dropDownOpen(page), kWaitMs, 'the drop-down to open again');
    await page.click(300, 120);  // on the logo: the body's click closes it
    await waitFor(async () => !(await page.eval(visible('#content'))), kWaitMs, 'a body click to close it');

    await page.clickOn('#toggle');
    await waitFor(() => dropDownOpen(page), kWaitMs, 'the drop-down to open a third time');
    await page.clickOn('#content li:nth-child(2)');
    await waitFor(async () => (await page.eval(text('#toggle'))) === 'E盘', kWaitMs, 'E盘 to be chosen');
    assert.strictEqual(await dropDownOpen(page), false);
  }],

  ['getNewPro moves the bar and its ball', async (page) => {
    for (const [fraction, width, left] of [[0, 0, -5], [0.37, 222, 217], [1, 600, 595]]) {
      await page.eval('getNewPro(' + fraction + ');');
      assert.strictEqual(await page.eval("return $('.nowBar')[0].style.width"), width + 'px');
      assert.strictEqual(await page.eval("return $('.ball')[0].style.left"), left + 'px');
    }
  }],

  ['start without the agreement only flashes it; with it the install request goes out', async (page) => {
    await page.eval(kInstallScript);
    await page.clickOn('#xieyi');
    assert.strictEqual(await page.eval("return $('#xieyi').is(':checked')"), false);
    await page.clickOn('#startInstall');
    assert.strictEqual(await page.eval("return $('.left').hasClass('borders')"), true);
    await waitFor(async () => !(await page.eval("return $('.left').hasClass('borders')")), kWaitMs,
      'the highlight to go after a second');
    await sleep(200);
    assert.deepStrictEqual(page.bindingCalls, [], 'nothing is sent without the agreement');
    assert.strictEqual(await page.eval(visible('.Btn')), true);

    await page.clickOn('#xieyi');
    await page.clickOn('#startInstall');
    await waitFor(() => page.bindingCalls.length === 1, kWaitMs, 'the install message');
    assert.strictEqual(page.bindingCalls[0], kMsg.install('D'));
    await waitFor(async () => (await page.eval(visible('#msg'))) && (await page.eval(visible('#progressBar'))) &&
      !(await page.eval(visible('.Btn'))) && !(await page.eval(visible('.panBox'))) && !(await page.eval(visible('.bottom'))),
    kWaitMs, 'the page to switch to progress');
    await waitFor(async () => (await page.eval("return $('.installLogo').css('margin-top')")) === '85px', kWaitMs,
      'the logo to move up');
  }],

  ['during a download: bytes done of total, the speed and the time left over a sliding window', async (page) => {
    const detail = () => page.eval("return $('#detail').is(':visible') ? $('#detail').text() : '<hidden>'");
    assert.strictEqual(await detail(), '<hidden>');
    const MiB = 1048576;
    // [ms, bytes done, what is shown]: the speed is over the last 5 s only.
    for (const [at, done, shown] of [
      [0, 0, '0.0 KB / 10.0 MB'],
      [1000, 1 * MiB, '1.0 MB / 10.0 MB   1.0 MB/s   剩余9秒'],
      [2000, 2 * MiB, '2.0 MB / 10.0 MB   1.0 MB/s   剩余8秒'],
      // The sample at 0 ms left the window: (4 - 1) MB over 5 s.
      [6000, 4 * MiB, '4.0 MB / 10.0 MB   614.4 KB/s   剩余10秒'],
      // And the one at 1000 ms: (9.5 - 2) MB over 7 s.
      [9000, 9.5 * MiB, '9.5 MB / 10.0 MB   1.1 MB/s   剩余1秒'],
    ]) {
      await page.eval('showBytes(' + done + ',' + 10 * MiB + ',' + at + ');');
      assert.strictEqual((await detail()).replace(/\u00a0/g, ' '), shown, 'at ' + at + ' ms');
    }
    await page.eval('hideBytes();');
    assert.strictEqual(await detail(), '<hidden>');
    // A slow line: minutes.
    await page.eval('showBytes(0, ' + 100 * MiB + ', 0); showBytes(' + 1 * MiB + ',' + 100 * MiB + ', 2000);');
    assert.strictEqual((await detail()).replace(/\u00a0/g, ' '), '1.0 MB / 100.0 MB   512.0 KB/s   剩余3分18秒');
  }],

  ['a failure in its own colour, with the log, and a button that runs the install again', async (page) => {
    await page.eval(kInstallScript);
    await page.clickOn('#startInstall');
    await waitFor(() => page.bindingCalls.length === 1, kWaitMs, 'the install message');
    await waitFor(async () => await page.eval(visible('#msg')), kWaitMs, 'the message line');
    const okColour = await page.eval("return getComputedStyle($('#msg')[0]).color");
    await page.eval("showBytes(1024, 4096);$('#msg').html('安装失败,下载文件失败');showFailure('C:\\\\Temp\\\\ZIRadazev.log');");
    const failedColour = await page.eval("return getComputedStyle($('#msg')[0]).color");
    assert.strictEqual(failedColour, 'rgb(255, 106, 92)');
    assert.notStrictEqual(failedColour, okColour);
    assert.strictEqual(await page.eval(text('#detail')), '详情请查看日志: C:\\Temp\\ZIRadazev.log');
    assert.strictEqual(await page.eval(visible('#retry')), true);
    if (shotFolder) {
      await sleep(800);  // the message line's fade-in
      await page.screenshot(path.join(shotFolder, 'page-failed.png'));
    }
    await page.clickOn('#retry .installBtn');
    await waitFor(() => page.bindingCalls.length === 2, kWaitMs, 'the install message again');
    assert.strictEqual(page.bindingCalls[1], kMsg.install('D'));
    assert.strictEqual(await page.eval(visible('#retry')), false);
    assert.strictEqual(await page.eval("return $('#msg').hasClass('failed') || $('#detail').is(':visible')"), false);
    assert.strictEqual(await page.eval("return $('.nowBar')[0].style.width"), '0px');
  }],

  ['uninstall form works without the agreement and sends the request', async (page) => {
    await page.eval(kUninstallScript);
    assert.strictEqual(await page.eval('return t'), 2);
    assert.strictEqual(await page.eval(text('.title')), 'Quorra网吧管理平台-卸载');
    assert.strictEqual(await page.eval(text('#startInstall')), '立即卸载');
    assert.strictEqual(await page.eval(text('#msg')), '正在删除文件...');
    assert.strictEqual(await page.eval("return $('.installLogo').css('margin-top')"), '100px');
    assert.strictEqual(await page.eval(visible('.panBox')), false);
    assert.strictEqual(await page.eval(visible('.bottom')), false);
    await page.eval("$('#xieyi').prop('checked', false)");
    await page.clickOn('#startInstall');
    await waitFor(() => page.bindingCalls.length === 1, kWaitMs, 'the uninstall request');
    assert.strictEqual(page.bindingCalls[0], kMsg.install('C'));
  }],

  ['minimise and close buttons send their messages', async (page) => {
    await page.clickOn('.xiao');
    await page.clickOn('.suo');
    await waitFor(() => page.bindingCalls.length === 2, kWaitMs, 'two window messages');
    assert.deepStrictEqual(page.bindingCalls, [kMsg.mini, kMsg.close]);
  }],

  ['only the title bar carries the drag attribute', async (page) => {
    // The native side's own probe, at window points.
    const probe = (x, y) => page.eval('return document.elementFromPoint(' + x + ',' + y + ").hasAttribute('move')");
    const title = await page.centreOf('.title');
    const bar = { x: 320, y: 30 };
    const close = await page.centreOf('.suo');
    const minimise = await page.centreOf('.xiao');
    const button = await page.centreOf('#startInstall');
    for (const [where, p, expected] of [['title text', title, true], ['empty bar', bar, true], ['close', close, false],
      ['minimise', minimise, false], ['start button', button, false], ['logo', { x: 320, y: 150 }, false]]) {
      assert.strictEqual(await probe(Math.round(p.x), Math.round(p.y)), expected, where);
    }
    // Outside the box nothing is painted; the probe fails there (no drag).
    assert.strictEqual(await page.eval("return document.elementFromPoint(5,5).hasAttribute('move')"), false);
  }],
];

async function main() {
  if (!process.argv[2]) {
    console.error('usage: page_test.js <page.html> [screenshot folder]');
    process.exit(2);
  }
  const browser = await Browser.launch();
  let failed = 0;
  try {
    const page = await browser.newPage(640, 420);
    await page.addBinding('serverJS');
    for (const [name, run] of cases) {
      try {
        await page.load('file://' + pageFile);
        await run(page);
        console.log('ok   ' + name);
      } catch (e) {
        failed++;
        console.log('FAIL ' + name + '\n     ' + (e && e.stack || e));
      }
    }
    if (shotFolder) {
      await page.load('file://' + pageFile);
      await page.eval(kInstallScript);
      await sleep(300);
      await page.screenshot(path.join(shotFolder, 'page-install.png'));
      await page.clickOn('#toggle');
      await sleep(300);
      await page.screenshot(path.join(shotFolder, 'page-dropdown.png'));
      await page.load('file://' + pageFile);
      await page.eval(kUninstallScript);
      await sleep(300);
      await page.screenshot(path.join(shotFolder, 'page-uninstall.png'));
      await page.load('file://' + pageFile);
      await page.eval(kInstallScript);
      await page.clickOn('#startInstall');
      await sleep(1500);
      await page.eval("getNewPro(0.37);$('#msg').html('正在下载文件(2/5)...');" +
        'showBytes(0, 11429478, 0);showBytes(4228907, 11429478, 3000);');
      await sleep(200);
      await page.screenshot(path.join(shotFolder, 'page-progress.png'));
    }
  } finally {
    browser.close();
  }
  console.log(failed ? failed + ' of ' + cases.length + ' page tests failed' : 'all ' + cases.length + ' page tests passed');
  process.exit(failed ? 1 : 0);
}

main().catch((e) => { console.error(e); process.exit(1); });
