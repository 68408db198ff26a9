'use strict';
// The Tunnel view and the share dialog, in Chromium against the real panel,
// whose free tunnel service is a fixture over HTTPS on 127.0.0.1 (a test
// authority the panel is pointed at).
const fs = require('fs');
const path = require('path');
const {spawn, execFileSync} = require('child_process');
const h = require('./harness');
const {test, assert, eventually} = h;

const FIXTURE = path.resolve(__dirname, '../sharing/fake_server_panel.py');

function listing(enabled) {
  return {body: {ok: true, data: {enabled, domain: 't.example', limit: 3, server_online: true,
    server_addr: 'edge.t.example', tunnels: [{name: 'shop', url: 'https://shop.t.example', port: 80, online: true}]}}};
}

// The fixture service; answers() rewrites its answers while it runs.
async function startService() {
  const dir = fs.mkdtempSync('/tmp/wlweb-svc.');
  const sh = (...a) => execFileSync('openssl', a, {stdio: 'ignore', timeout: h.STEP_MS});
  sh('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-days', '2', '-subj', '/CN=Test CA', '-keyout', dir + '/ca.key',
    '-out', dir + '/ca.crt');
  sh('req', '-newkey', 'rsa:2048', '-nodes', '-subj', '/CN=127.0.0.1', '-keyout', dir + '/leaf.key', '-out', dir + '/leaf.csr');
  fs.writeFileSync(dir + '/ext', 'subjectAltName=IP:127.0.0.1\n');
  sh('x509', '-req', '-in', dir + '/leaf.csr', '-CA', dir + '/ca.crt', '-CAkey', dir + '/ca.key', '-CAcreateserial',
    '-days', '2', '-extfile', dir + '/ext', '-out', dir + '/leaf.crt');
  const answers = a => fs.writeFileSync(dir + '/answers.json', JSON.stringify(a));
  answers({'GET /api/v1/desktop/tunnels': listing(true)});
  const child = spawn('/usr/bin/python3', [FIXTURE, dir + '/leaf.crt', dir + '/leaf.key', dir + '/answers.json',
    dir + '/port', dir + '/requests.log'], {stdio: 'ignore'});
  const port = await eventually(() => {
    const p = fs.readFileSync(dir + '/port', 'utf8');
    assert.ok(p);
    return p;
  });
  return {dir, port, answers, stop() { child.kill('SIGKILL'); fs.rmSync(dir, {recursive: true, force: true}); }};
}

// A panel whose free tunnel service is the fixture.
async function startPanelWith(svc) {
  const saved = {url: process.env.WENDLOR_TUNNEL_URL, ca: process.env.WENDLOR_TEST_CA_FILE};
  process.env.WENDLOR_TUNNEL_URL = 'https://127.0.0.1:' + svc.port;
  process.env.WENDLOR_TEST_CA_FILE = svc.dir + '/ca.crt';
  try {
    return await h.startPanel();
  } finally {
    for (const [k, v] of [['WENDLOR_TUNNEL_URL', saved.url], ['WENDLOR_TEST_CA_FILE', saved.ca]]) {
      if (v === undefined) delete process.env[k]; else process.env[k] = v;
    }
  }
}

test('the Tunnel view shows the free service and the share dialog starts a share', async () => {
  const svc = await startService();
  const panel = await startPanelWith(svc);
  try {
    fs.mkdirSync(path.join(panel.root, 'htdocs', 'My Blog'), {recursive: true});
    const page = await h.newPage();
    const reqs = h.recordRequests(page);
    await page.goto(panel.url);
    await page.waitForFunction(() => state !== null);
    await page.click('.nav [data-view=tunnel]');

    const figs = await eventually(async () => {
      const f = await page.$$eval('#tunStatus .tunfig', els => els.map(e => e.textContent));
      assert.equal(f.length, 5);
      return f;
    });
    assert.deepEqual(figs, ['Ready · free, no account', 'Links on this computer1 / 3', 'Live now1', 'Domain*.t.example',
      'Endpointedge.t.example:7000']);
    // The service's domain is the panel's (the fixture's t.example), never a copy kept by the page.
    assert.equal(await page.textContent('#tunStatus .tunhead b'), 't.example');
    assert.match(await page.textContent('#tunIntro'), /^Give a site on this computer a public https:\/\/ link on t\.example — /);
    assert.match(await page.textContent('#tunNote'), /^Share gives the site its own link on t\.example, the same one every time\. /);
    assert.equal(await page.$eval('#tunStatus .dot', d => d.classList.contains('on')), true);
    assert.equal(await page.$eval('#tunStatus .tunfig[title]', d => d.title), 'Set by the administrator in the server panel');
    assert.ok(reqs.some(r => r.path === 'share' && r.body.Action === 'tunnels' && r.body.Server === 'wendlor'));

    // The sites list: once the panel lists sites, each row offers Share.
    const sites = await h.panelApi(panel, 'sites');
    if (sites.status === 200) {
      await eventually(async () => assert.equal(await page.textContent('#tunSites .tunname b'), 'My Blog'));
      assert.match(await page.textContent('#tunSites .tunname'), /Only on this computer · /);
      assert.equal(await page.textContent('#tunSites [data-share]'), 'Share');
    } else {
      await eventually(async () => assert.equal(await page.textContent('#tunSites .err'), sites.body.error));
    }

    // The dialog, as the Sites view opens it.
    await page.evaluate(() => openShareDialog('My Blog'));
    await eventually(async () => assert.equal(await page.textContent('#shareSuffix'), '.t.example'));
    assert.equal(await page.textContent('#shareTitle'), 'Share My Blog');
    assert.equal(await page.inputValue('#shareLink'), 'my-blog');
    assert.equal(await page.isHidden('#shareThroughRow'), true);
    assert.equal(await page.textContent('#shareWayDomain'), 't.example');
    assert.equal(await page.textContent('#shareThrough option[value=wendlor]'), 't.example (free)');
    assert.equal(await page.textContent('#shareHint'), 'A new link is made on the server (1 of 3 used). Pick one of yours to reuse it.');
    await page.fill('#shareLink', ' shop ');
    assert.equal(await page.textContent('#shareHint'), 'You already have this link (it is in use right now); Wendlor Panel will use it.');
    // Enter in the link field is Share, never Cancel: the dialog keeps what was typed.
    await page.fill('#shareLink', '-bad');
    await page.press('#shareLink', 'Enter');
    await h.toastIs(page, 'Link: lowercase letters, numbers and - only.', true);
    assert.equal(await page.$eval('#shareDlg', d => d.open), true);
    assert.equal(await page.inputValue('#shareLink'), '-bad');

    await page.fill('#shareLink', 'My-Blog');
    await page.click('#shareGo');
    await h.toastIs(page, 'Connecting to Wendlor Tunnel… (a few seconds)');
    assert.equal(await page.$eval('#shareDlg', d => d.open), false);
    const start = reqs.find(r => r.path === 'share' && r.body && r.body.Action === 'start');
    assert.deepEqual(start.body, {Action: 'start', Name: 'My Blog', Via: 'wendlor', Server: 'wendlor', Tunnel: 'my-blog'});
    // Apache isn't running: the outcome arrives in the activity log.
    await eventually(() => assert.match(fs.readFileSync(path.join(panel.root, 'logs/panel.log'), 'utf8'),
      /Couldn't share My Blog: start Apache first/));

    // Cancel closes the dialog and starts nothing.
    await page.evaluate(() => openShareDialog('My Blog'));
    await eventually(async () => assert.equal(await page.$eval('#shareDlg', d => d.open), true));
    await page.click('#shareCancel');
    assert.equal(await page.$eval('#shareDlg', d => d.open), false);
    assert.equal(reqs.filter(r => r.path === 'share' && r.body && r.body.Action === 'start').length, 1);

    // Switched off, then out of reach.
    svc.answers({'GET /api/v1/desktop/tunnels': listing(false)});
    await page.click('#tunRefresh');
    await eventually(async () => assert.equal(await page.textContent('#tunStatus .banner'),
      'Free links are switched off on t.example right now. Try again later.'));
    assert.equal(await page.$eval('#tunStatus .dot', d => d.classList.contains('on')), false);
    // Out of reach, the page names the service by the domain the panel gave it last; the panel's own error
    // names it by the service's built-in domain, which the fixture's t.example stands in for.
    svc.answers({});
    await page.click('#tunRefresh');
    await eventually(async () => assert.equal(await page.textContent('#tunStatus .banner'),
      "Can't reach t.example right now: tunnel.wendlor.dev doesn't have Wendlor Tunnel yet: update the server " +
      'panel (wl-admin update). Check your internet connection, then Refresh.'));
    assert.deepEqual(page.errors || [], []);
  } finally {
    await panel.stop();
    svc.stop();
  }
});
