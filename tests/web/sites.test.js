'use strict';
// The Sites view, in Chromium against the real panel: site folders made in
// its htdocs, its real site list, backups and deletions. Parts of the state
// answer the test can't bring about here (a LAN address, a trusted CA, a
// running job) are patched into the real answer.
const fs = require('fs');
const path = require('path');
const h = require('./harness');
const {test, assert, eventually, sleep} = h;

const EVIL = '<img src=x onerror=alert(1)>';

// Passes the real state answer through fn(answer) before the page sees it.
async function patchState(page, fn) {
  await page.route(u => new URL(u).pathname === '/api/state', async route => {
    let res, body;
    try {
      res = await route.fetch();
      body = await res.json();
    } catch (e) {
      return route.abort().catch(() => {});  // the panel has been stopped
    }
    fn(body);
    await route.fulfill({response: res, json: body}).catch(() => {});
  });
}

// A panel of its own, its htdocs filled by setup, a page on the Sites view.
async function withSites({settings = {}, setup, patch, routes} = {}, fn) {
  const panel = await h.startPanel({settings});
  try {
    const htdocs = path.join(panel.root, 'htdocs');
    fs.mkdirSync(htdocs, {recursive: true});
    if (setup) setup(htdocs, panel);
    const page = await h.newPage();
    const dialogs = [];
    page.on('dialog', d => { if (d.type() === 'alert') { dialogs.push(d.message()); d.dismiss(); } });
    if (patch) await patchState(page, patch);
    if (routes) await routes(page);
    const reqs = h.recordRequests(page);
    await page.goto(panel.url);
    await page.waitForFunction(() => state !== null);
    await page.click('.nav [data-view=sites]');
    await fn({panel, page, reqs, htdocs});
    assert.deepEqual(dialogs, [], 'no script of a site name ran');
    assert.deepEqual(page.errors || [], []);
  } finally {
    await panel.stop();
  }
}

function write(file, text = '') {
  fs.mkdirSync(path.dirname(file), {recursive: true});
  fs.writeFileSync(file, text);
}

// name, title text, badge, address-line text, buttons [label, disabled, title].
const rows = page => page.$$eval('#siteList .site', ss => ss.map(s => ({
  name: s.querySelector('.sname').textContent,
  badge: s.querySelector('.kb').textContent,
  pill: s.querySelector('.stitle .pill') ? s.querySelector('.stitle .pill').textContent : '',
  addr: s.querySelector('.saddr').textContent,
  buttons: [...s.querySelectorAll('.sbtns > .btn')].map(b => [b.textContent, b.disabled, b.title]),
})));

// Waits for this toast: an earlier one may still be on screen.
const toastIs = h.toastIs;

const rowOf = (page, name) => page.locator('#siteList .site', {has: page.locator('.sname', {hasText: name})});

test('every site folder is a row with its badge, addresses and buttons; names with markup stay text', async () => {
  await withSites({
    setup(htdocs, panel) {
      write(path.join(htdocs, 'blog/wp-config.php'), '<?php');
      write(path.join(panel.root, 'config/sites.json'), JSON.stringify({blog: {db: 'wp_blog', kind: 'wordpress', created: '2026-01-02'}}));
      write(path.join(htdocs, 'shop/artisan'));
      write(path.join(htdocs, 'shop/public/index.php'), '<?php');
      write(path.join(htdocs, 'legacy/composer.json'), '{}');
      write(path.join(htdocs, 'legacy/web/index.php'), '<?php');
      write(path.join(htdocs, 'page/index.html'), 'hi');
      fs.mkdirSync(path.join(htdocs, 'void'));
      write(path.join(htdocs, EVIL, 'index.html'), 'x');
      write(path.join(htdocs, 'app/package.json'), JSON.stringify({scripts: {dev: 'vite'}, dependencies: {react: '18.0.0'}}));
    },
  }, async ({panel, page, reqs, htdocs}) => {
    const api = (await h.panelApi(panel, 'sites')).body;
    await eventually(async () => assert.equal(await page.locator('#siteList .site').count(), api.length));
    const got = await rows(page);
    assert.deepEqual(got.map(r => r.name), api.map(s => s.name));
    assert.equal(await page.locator('#siteList img').count(), 0);
    const by = Object.fromEntries(got.map(r => [r.name, r]));
    const url = name => api.find(s => s.name === name).url.replace('http://', '');

    assert.equal(by[EVIL].badge, 'HTML');
    assert.ok(by[EVIL].addr.startsWith(url(EVIL)), by[EVIL].addr);
    const cases = [
      ['blog', 'WordPress', 'database wp_blog', [['WP Admin', true, 'Start Apache first'], ['Share', false, 'Give this site a public link']]],
      ['shop', 'Laravel', 'serves public/', [['Open', true, 'Start Apache first'], ['Share', false, 'Give this site a public link']]],
      ['legacy', 'PHP', 'serves public/', [['Open', true, 'Start Apache first'], ['Share', false, 'Give this site a public link']]],
      ['page', 'HTML', '', [['Open', true, 'Start Apache first'], ['Share', false, 'Give this site a public link']]],
      ['void', 'Empty', '', [['Open', true, 'Start Apache first'], ['Share', false, 'Give this site a public link']]],
    ];
    for (const [name, badge, facts, buttons] of cases) {
      assert.equal(by[name].badge, badge, name);
      assert.equal(by[name].addr, url(name) + facts, name);
      assert.deepEqual(by[name].buttons.slice(0, 2), buttons, name);
    }
    const node = api.find(s => s.name === 'app').dev.node;
    assert.equal(by.app.badge, 'React');
    assert.equal(by.app.addr, url('app') + 'npm run dev not running' + (node ? 'Node ' + node : 'Node.js not installed') +
      'packages not installed yet');
    assert.deepEqual(by.app.buttons.slice(0, 3).map(b => b.slice(0, 2)), [['Run dev', !node], ['npm install', !node], ['Build', !node]]);

    // Kind badges take the colours of their kind in both schemes.
    const wpBadge = () => rowOf(page, 'blog').locator('.kb').evaluate(b => [getComputedStyle(b).backgroundColor, getComputedStyle(b).color,
      getComputedStyle(b).textTransform]);
    assert.deepEqual(await wpBadge(), ['rgb(224, 236, 255)', 'rgb(29, 78, 216)', 'uppercase']);
    await h.shot(page, 'sites-light');
    await page.emulateMedia({colorScheme: 'dark'});
    assert.deepEqual(await wpBadge(), ['rgb(23, 42, 70)', 'rgb(147, 197, 253)', 'uppercase']);
    await h.shot(page, 'sites-dark');
    await page.emulateMedia({colorScheme: 'light'});

    // The menu: the folder, the backup's contents, the deletion.
    await rowOf(page, 'blog').locator('[data-menu]').click();
    const items = await rowOf(page, 'blog').locator('.menu button').evaluateAll(bs => bs.map(b => b.textContent));
    assert.deepEqual(items, ['Open folder' + path.join(htdocs, 'blog'), 'Back upfiles + database as a zip', 'Delete…moved to backups/deleted']);
    await rowOf(page, 'blog').locator('.menu >> text=Open folder').click();
    await eventually(() => assert.deepEqual(panel.opened(), [path.join(htdocs, 'blog')]));
    await rowOf(page, EVIL).locator('.saddr a').first().click();
    await eventually(() => assert.equal(panel.opened().length, 2));
    assert.deepEqual(reqs.filter(r => r.path === 'open' || r.path === 'openurl').map(r => r.body),
      [{What: 'site:blog'}, {URL: api.find(s => s.name === EVIL).url}]);

    // A backup of the site whose name is markup: the real archive appears.
    await rowOf(page, EVIL).locator('[data-menu]').click();
    assert.equal(await rowOf(page, EVIL).locator('.menu button').nth(1).textContent(), 'Back upfiles as a zip');
    await rowOf(page, EVIL).locator('.menu >> text=Back up').click();
    await toastIs(page, 'Backing up… see Activity.');
    assert.equal(await rowOf(page, EVIL).locator('.menu.open').count(), 0);
    await eventually(() => assert.equal(fs.readdirSync(path.join(panel.root, 'backups/sites')).filter(f => f.endsWith('.zip')).length, 1));

    // Deleting asks first; cancelling sends nothing.
    const asked = [];
    page.once('dialog', d => { asked.push(d.message()); d.dismiss(); });
    await rowOf(page, 'void').locator('[data-menu]').click();
    await rowOf(page, 'void').locator('.menu >> text=Delete…').click();
    await sleep(300);
    assert.deepEqual(asked, ['Delete the site "void"?\n\nThe folder is moved to backups/deleted, so you can get it back.']);
    assert.equal(reqs.filter(r => r.body && r.body.Action === 'delete').length, 0);
    page.once('dialog', d => d.accept());
    await rowOf(page, 'void').locator('[data-menu]').click();
    await rowOf(page, 'void').locator('.menu >> text=Delete…').click();
    await toastIs(page, 'Site deleted.');
    assert.ok(!fs.existsSync(path.join(htdocs, 'void')));
    assert.equal(fs.readdirSync(path.join(panel.root, 'backups/deleted')).filter(f => f.startsWith('void-')).length, 1);
    await eventually(async () => assert.equal(await rowOf(page, 'void').count(), 0));

    // A refused deletion shows the panel's error and keeps the row.
    const refusal = 'couldn\'t move the folder (is a file open?): Device or resource busy';
    await page.route(u => new URL(u).pathname === '/api/sites', route => (route.request().method() === 'POST'
      ? route.fulfill({status: 400, json: {error: refusal}}) : route.fallback()));
    page.once('dialog', d => d.accept());
    await rowOf(page, 'legacy').locator('[data-menu]').click();
    await rowOf(page, 'legacy').locator('.menu >> text=Delete…').click();
    await toastIs(page, refusal, true);
    assert.deepEqual(reqs.filter(r => r.body && r.body.Action === 'delete').map(r => r.body.Name), ['void', 'legacy']);
    assert.equal(await rowOf(page, 'legacy').count(), 1);
  });
});

// A site list the real panel can't produce here: dev servers in every state, shares.
const dev = (o = {}) => ({running: false, node: '20.11.1', hasDeps: true, script: 'dev', ...o});
function cannedSites(panel) {
  const site = (name, kind, o = {}) => ({name, slug: name, dir: panel.root + '/htdocs/' + name, docRoot: panel.root + '/htdocs/' + name,
    kind, domain: name + '.localhost', url: 'http://' + name + '.localhost:' + panel.conf.apachePort, ...o});
  return [
    site('busy', 'react', {dev: dev({busy: 'Installing packages…', hasDeps: false})}),
    site('running', 'vite', {dev: dev({running: true, port: 5207}), nginxUrl: 'http://running.localhost:8081'}),
    site('built', 'vue', {built: 'dist', dev: dev(), httpsUrl: 'https://built.localhost:8443'}),
    site('nextapp', 'next', {dev: dev({script: 'start'})}),
    site('noscript', 'node', {dev: dev({script: undefined, hasDeps: false})}),
    site('nonode', 'react', {dev: dev({node: undefined})}),
    site('office', 'php', {share: 'https://office-link.example.net', shareVia: 'wendlor:office'}),
    site('tunnel', 'wordpress', {share: 'https://tunnel-link.example.net', db: 'wp_tunnel'}),
    site('odd', 'mystery'),
  ];
}

test('JavaScript projects show their dev server; shared sites their link; actions reach the API', async () => {
  let list = null;
  await withSites({
    patch: s => { s.modules.find(m => m.id === 'apache').status = 'running'; },
    routes: page => page.route(u => new URL(u).pathname === '/api/sites', route =>
      (route.request().method() !== 'GET' ? route.fulfill({json: {ok: true}})
        : route.fulfill({status: list && list.error ? 400 : 200, json: list}))),
  }, async ({panel, page, reqs}) => {
    list = cannedSites(panel);
    await page.evaluate(() => loadSites(true));
    await eventually(async () => assert.equal(await page.locator('#siteList .site').count(), list.length));
    const by = Object.fromEntries((await rows(page)).map(r => [r.name, r]));
    const host = n => n + '.localhost:' + panel.conf.apachePort;
    const cases = [
      ['busy', 'Installing packages…Node 20.11.1', [['Run dev', true], ['npm install', true], ['Build', true]]],
      ['running', 'nginxDev server running · port 5207Node 20.11.1', [['Open', false], ['Stop dev', false], ['npm install', false], ['Build', false]]],
      ['built', 'httpsserves dist/ (production build)Node 20.11.1', [['Open', false], ['Run dev', false], ['npm install', false], ['Build', false]]],
      ['nextapp', 'npm run start not runningNode 20.11.1', [['Run dev', false], ['npm install', false], ['Build', false]]],
      ['noscript', 'no dev script in package.jsonNode 20.11.1packages not installed yet', [['Run dev', true], ['npm install', false], ['Build', false]]],
      ['nonode', 'npm run dev not runningNode.js not installed', [['Run dev', true], ['npm install', true], ['Build', true]]],
      ['office', '', [['Open', false], ['Stop sharing', false]]],
      ['tunnel', 'database wp_tunnel', [['WP Admin', false], ['Stop sharing', false]]],
      ['odd', '', [['Open', false], ['Share', false]]],
    ];
    for (const [name, facts, buttons] of cases) {
      assert.equal(by[name].addr, host(name) + facts, name);
      assert.deepEqual(by[name].buttons.map(b => b.slice(0, 2)), buttons, name);
    }
    assert.deepEqual(await page.$$eval('#siteList .site .dd > [data-menu]', bs => bs.map(b => b.title)), list.map(() => 'More'));
    assert.deepEqual(by.busy.buttons.slice(1, 3).map(b => b[2]), ['npm install', 'npm run build']);
    assert.equal(await rowOf(page, 'busy').locator('.pill.devbusy .dot').count(), 1);
    assert.equal(by.odd.badge, 'mystery');
    assert.equal(await rowOf(page, 'odd').locator('.kb').getAttribute('class'), 'kb');
    assert.equal(by.office.pill, 'Shared · office');
    assert.equal(await rowOf(page, 'office').locator('.pill.via').getAttribute('title'), 'Wendlor Tunnel through office');
    assert.equal(by.tunnel.pill, 'Shared');
    assert.equal(await rowOf(page, 'tunnel').locator('.sshare').textContent(), 'https://tunnel-link.example.netCopy link');
    assert.equal(by.tunnel.buttons[1][2], 'Stop the public link');
    assert.equal(by.nextapp.badge, 'Next.js');
    await h.shot(page, 'sites-js-light');
    await page.emulateMedia({colorScheme: 'dark'});
    await h.shot(page, 'sites-js-dark');
    await page.emulateMedia({colorScheme: 'light'});

    // The buttons post their action; dev, npm and build reload the list. The
    // reloads they force come a moment after the answer, counted as they end.
    await page.evaluate(() => {
      const load = window.loadSites;
      window.forcedLoads = 0;
      window.loadSites = async force => { await load(force); if (force) window.forcedLoads++; };
    });
    const clicks = [
      ['nextapp', 'Run dev', 'dev-start', null],
      ['running', 'Stop dev', 'dev-stop', null],
      ['built', 'npm install', 'npm-install', 'npm install… see Activity.'],
      ['built', 'Build', 'build', 'Building… see Activity.'],
    ];
    for (const [name, label, action, message] of clicks) {
      const before = reqs.filter(r => r.path === 'sites' && r.method === 'GET').length;
      await rowOf(page, name).locator('.sbtns > .btn', {hasText: label}).click();
      if (message) await toastIs(page, message);
      await eventually(() => assert.ok(reqs.filter(r => r.path === 'sites' && r.method === 'GET').length > before, label + ' reloads'));
    }
    assert.deepEqual(reqs.filter(r => r.path === 'sites' && r.method === 'POST').map(r => r.body),
      clicks.map(([name, , action]) => ({Action: action, Name: name})));
    await rowOf(page, 'running').locator('.sbtns > .btn', {hasText: 'Open'}).click();
    await rowOf(page, 'tunnel').locator('.sbtns > .btn', {hasText: 'WP Admin'}).click();
    await eventually(() => assert.deepEqual(panel.opened(), ['http://running.localhost:' + panel.conf.apachePort,
      'http://tunnel.localhost:' + panel.conf.apachePort + '/wp-admin/']));

    // "Share" hands the site to the sharing view's dialog.
    await page.evaluate(() => { window.openShareDialog = name => { window.shareAsked = name; }; });
    await rowOf(page, 'odd').locator('.sbtns > .btn', {hasText: 'Share'}).click();
    assert.equal(await page.evaluate(() => window.shareAsked), 'odd');
    await page.route(u => new URL(u).pathname === '/api/share', route => route.fulfill({json: {ok: true}}));
    // Every click below forces a reload of the list a moment after its answer.
    await eventually(async () => assert.equal(await page.evaluate(() => window.forcedLoads), clicks.length,
      'the lists the clicks forced drawn'));
    await page.evaluate(() => { window.forcedLoads = 0; });
    await rowOf(page, 'office').locator('.sbtns > .btn', {hasText: 'Stop sharing'}).click();
    await toastIs(page, 'Stopped sharing.');
    assert.deepEqual(reqs.filter(r => r.path === 'share').map(r => r.body), [{Action: 'stop', Name: 'office'}]);

    // A list that didn't change isn't redrawn, so an open menu stays open; a change redraws.
    // First the reload that "Stop sharing" forces draws the list anew.
    await eventually(async () => assert.equal(await page.evaluate(() => window.forcedLoads), 1,
      'the list drawn again after Stop sharing'));
    await rowOf(page, 'odd').locator('[data-menu]').click();
    await page.evaluate(() => { document.querySelector('#siteList .menu.open').dataset.mark = '1'; });
    const loads = reqs.filter(r => r.path === 'sites' && r.method === 'GET').length;
    await eventually(() => assert.ok(reqs.filter(r => r.path === 'sites' && r.method === 'GET').length >= loads + 2));
    assert.equal(await page.locator('#siteList .menu.open[data-mark="1"]').count(), 1);
    list = list.filter(s => s.name !== 'busy');
    await eventually(async () => assert.equal(await page.locator('#siteList .site').count(), list.length));

    // A list that can't be read says why, as text.
    list = {error: 'can\'t read <b>htdocs</b>'};
    await eventually(async () => assert.equal(await page.textContent('#siteList'), 'can\'t read <b>htdocs</b>'));
    assert.equal(await page.locator('#siteList b').count(), 0);
  });
});

test('the head follows the settings; hosts and trust post their actions; no sites shows the hint', async () => {
  const st = {https: false, trusted: false, tld: 'test'};
  await withSites({
    settings: {tld: 'test'},
    patch: s => { s.settings.https = st.https; s.settings.tld = st.tld; s.ssl.trusted = st.trusted; },
    routes: page => page.route(u => ['/api/ssl'].includes(new URL(u).pathname), route => route.fulfill({json: {ok: true}})),
  }, async ({page, reqs}) => {
    await eventually(async () => assert.equal(await page.textContent('#siteList'), 'No sites yetClick New site, or make a folder in htdocs.'));
    assert.equal(await page.textContent('#v-sites .head p'), 'Every folder in htdocs is a site with its own address, like myapp.test. Nothing to set up.');
    assert.equal(await page.isVisible('#hostsBtn'), true);
    assert.equal(await page.isVisible('#trustBtn'), false);
    assert.equal(await page.isVisible('#phoneBox'), false);
    await page.click('#hostsBtn');
    await toastIs(page, 'Your computer will ask for permission.');
    assert.deepEqual(reqs.filter(r => r.path === 'sites' && r.method === 'POST').map(r => r.body), [{Action: 'hosts'}]);

    const trust = () => page.$eval('#trustBtn', b => [b.hidden, b.disabled, b.textContent, b.title]);
    const title = 'Lets browsers show the padlock for your sites';
    const cases = [
      [{https: true, trusted: false, tld: 'localhost'}, [false, false, 'Trust HTTPS', title], 'myapp.localhost', false],
      [{https: true, trusted: true, tld: 'localhost'}, [false, true, 'HTTPS trusted', title], 'myapp.localhost', false],
      [{https: false, trusted: true, tld: 'test'}, [true, true, 'HTTPS trusted', title], 'myapp.test', true],
    ];
    for (const [set, want, example, hosts] of cases) {
      Object.assign(st, set);
      await eventually(async () => {
        assert.deepEqual(await trust(), want);
        assert.equal(await page.textContent('#siteExample'), example);
        assert.equal(await page.isVisible('#hostsBtn'), hosts);
      }, 8000);
    }
    Object.assign(st, {https: true, trusted: false});
    await eventually(async () => assert.equal(await page.isVisible('#trustBtn'), true));
    await page.click('#trustBtn');
    await toastIs(page, 'Your computer will ask you to confirm.');
    assert.deepEqual(reqs.filter(r => r.path === 'ssl').map(r => r.body), [{Action: 'trust'}]);
  });
});

test('with access from the network on, the phone box draws the QR code of the web server address', async () => {
  const st = {lan: '192.168.50.7'};
  await withSites({settings: {allowLan: true}, patch: s => { s.lan = st.lan; }}, async ({panel, page}) => {
    const url = 'http://192.168.50.7:' + panel.conf.apachePort + '/';
    await eventually(async () => assert.equal(await page.isVisible('#phoneBox'), true));
    await eventually(async () => assert.equal(await page.textContent('#phoneURL'), url));
    assert.equal(await page.textContent('#phoneExample'), url + 'myapp/');
    // Every module of the code for the address is drawn dark, every other light.
    const wrong = await page.evaluate(want => {
      const qr = qrcode(0, 'M');
      qr.addData(want);
      qr.make();
      const c = document.getElementById('phoneQR');
      const n = qr.getModuleCount(), cell = Number(c.dataset.cell), off = Number(c.dataset.offset);
      if (Number(c.dataset.modules) !== n) return ['module count ' + c.dataset.modules + ' != ' + n];
      const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      const bad = [];
      for (let r = 0; r < n; r++)
        for (let col = 0; col < n; col++) {
          const x = off + col * cell + (cell >> 1), y = off + r * cell + (cell >> 1);
          const dark = px[(y * c.width + x) * 4] < 128;
          if (dark !== qr.isDark(r, col)) bad.push(r + ',' + col);
        }
      return bad;
    }, url);
    assert.deepEqual(wrong, []);
    await h.shot(page, 'sites-phone-light');
    await page.emulateMedia({colorScheme: 'dark'});
    await h.shot(page, 'sites-phone-dark');
    st.lan = '';
    await eventually(async () => assert.equal(await page.isVisible('#phoneBox'), false));
  });
});

module.exports = {withSites, patchState, write, rowOf, toastIs};
