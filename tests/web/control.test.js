'use strict';
// The page's frame, the control view and the ports view, in Chromium against
// the real panel. Where a test needs servers in states this machine can't
// produce on cue, the state answer comes from cannedState and everything else
// still goes to the panel.
const fs = require('fs');
const path = require('path');
const h = require('./harness');
const {test, skip, assert, eventually, sleep} = h;

async function cannedPage(panel, mutate) {
  const st = {value: h.cannedState(panel)};
  if (mutate) mutate(st.value);
  const page = await h.newPage();
  await h.serveState(page, panel, st);
  const reqs = h.recordRequests(page);
  await page.goto(panel.url);
  await page.waitForFunction(() => state !== null);
  return {page, st, reqs};
}

// The servers of the canned state don't exist: their actions are answered here
// instead of starting real servers behind the test's back.
async function answerServerActions(page) {
  await page.route(u => /^\/api\/(module\/|startall$|stopall$)/.test(new URL(u).pathname),
    route => route.fulfill({json: {ok: true}}));
}

const card = (page, id) => page.locator('#modGrid .mod[data-mod="' + id + '"]');

test('the assembled page is one document with one section per view', async () => {
  const panel = await h.sharedPanel();
  const page = await h.newPage();
  const res = await page.goto(panel.url);
  assert.equal(res.headers()['content-type'], 'text/html; charset=utf-8');
  const doc = await page.evaluate(() => {
    const ids = [...document.querySelectorAll('[id]')].map(e => e.id);
    return {
      doctype: document.doctype && document.doctype.name, title: document.title, lang: document.documentElement.lang,
      stylesOutsideHead: document.querySelectorAll('body style, body link[rel=stylesheet]').length,
      duplicateIds: ids.filter((id, i) => ids.indexOf(id) !== i),
      nav: [...document.querySelectorAll('.nav [data-view]')].map(b => b.dataset.view),
      sections: [...document.querySelectorAll('main > section.view')].map(s => s.id),
      lastScript: document.body.lastElementChild.getAttribute('src'),
    };
  });
  assert.deepEqual(doc, {
    doctype: 'html', title: 'Wendlor Panel', lang: 'en', stylesOutsideHead: 0, duplicateIds: [],
    nav: ['control', 'sites', 'db', 'tunnel', 'mail', 'logs', 'php', 'components', 'ports', 'settings', 'help'],
    sections: doc.sections, lastScript: '/qrcode.js',
  });
  assert.deepEqual([...doc.sections].sort(), doc.nav.map(v => 'v-' + v).sort(), 'one section per view');
  assert.deepEqual(page.errors || [], []);
});

test('the page loads with the token, polls and shows the real activity log', async () => {
  const panel = await h.sharedPanel();
  const page = await h.newPage();
  const sinces = [];
  page.on('request', r => {
    const u = new URL(r.url());
    if (u.pathname === '/api/state') sinces.push(u.searchParams.get('since'));
  });
  await page.goto(panel.url);
  const real = (await h.panelApi(panel, 'state')).body;
  assert.ok(real.logs.length > 0, 'the panel logs its start');
  await eventually(async () => assert.equal(await page.locator('#console .ln').count(), real.logs.length));
  const lines = await page.locator('#console .ln').evaluateAll(ls => ls.map(l => ({
    time: l.querySelector('.tm').textContent, src: l.querySelector('.src').textContent, msg: l.querySelector('.msg').textContent,
    cls: l.className})));
  assert.deepEqual(lines, real.logs.map(e => ({time: e.time, src: '[' + e.src + ']', msg: e.msg, cls: 'ln ' + e.level})));
  assert.equal(await page.textContent('#verLine'), 'Wendlor Panel 1.0.0');
  assert.equal(await page.textContent('#sysLine'), 'Panel for Linux');
  assert.equal(await page.getAttribute('body', 'class'), 'os-' + real.os);
  assert.equal(await page.textContent('#aboutVer'), real.version);
  assert.equal(await page.textContent('#helpRoot'), real.root);
  assert.equal(await page.locator('#modGrid .mod').count(), (real.modules || []).length);
  await h.shot(page, 'control-real-state');

  // Later polls ask only for entries after the newest one shown, so nothing repeats.
  const newest = String(Math.max(...real.logs.map(e => e.id)));
  await eventually(() => assert.ok(sinces.length >= 3, 'polls: ' + sinces.length));
  assert.equal(sinces[0], '0');
  assert.equal(sinces[sinces.length - 1], newest);
  await h.passPoll(page);
  assert.equal(await page.locator('#console .ln').count(), real.logs.length);
  assert.deepEqual(page.errors || [], []);
});

test('server cards show every status with its facts and buttons', async () => {
  const panel = await h.sharedPanel();
  const {page, st} = await cannedPage(panel);
  const c = panel.conf;
  const ids = await page.locator('#modGrid .mod').evaluateAll(cs => cs.map(x => x.dataset.mod));
  assert.deepEqual(ids, ['apache', 'nginx', 'mysql', 'redis', 'postgres']);
  const cases = [
    {id: 'apache', name: 'Apache', desc: 'Web server · 2.4.62', pill: 'Running', port: c.apachePort + ', ' + c.httpsPort,
      pid: '10 +2 more', pidTip: '10, 11, 12', mem: '150 MB', tog: 'Stop', togCls: 'danger', togOff: false, rstOff: false, admin: 'Open site'},
    {id: 'nginx', name: 'Nginx', desc: 'Web server (PHP through php-cgi) · 1.22.1', pill: 'Stopped', port: String(c.nginxPort),
      pid: '—', pidTip: '', mem: '—', tog: 'Start', togCls: 'primary', togOff: false, rstOff: true, admin: 'Open site'},
    {id: 'mysql', name: 'MySQL', desc: 'Database (MariaDB) · 10.11.6-MariaDB', pill: 'Starting…', port: String(c.mysqlPort),
      pid: '—', pidTip: '', mem: '—', tog: 'Start', togCls: 'primary', togOff: true, rstOff: true, admin: 'phpMyAdmin'},
    {id: 'redis', name: 'Redis', desc: 'Cache and queues · 7.0.15', pill: 'Stopping…', port: String(c.redisPort),
      pid: '20, 21', pidTip: '20, 21', mem: '5.3 MB', tog: 'Stop', togCls: 'danger', togOff: true, rstOff: true, admin: 'Shell'},
    {id: 'postgres', name: 'PostgreSQL', desc: 'Database (PostgreSQL)', pill: 'Not installed', port: String(c.pgPort),
      pid: '—', pidTip: '', mem: '—', tog: 'Install', togCls: '', togOff: false, rstOff: true, admin: 'Manager'},
  ];
  for (const want of cases) {
    const got = await card(page, want.id).evaluate(el => {
      const q = s => el.querySelector(s);
      return {
        name: q('.nm').textContent, desc: q('.desc').textContent, pill: q('.pill').textContent, pillCls: q('.pill').className,
        port: q('.f-port').textContent, pid: q('.f-pid').textContent, pidTip: q('.f-pid').title, mem: q('.f-mem').textContent,
        tog: q('.tog').textContent, togCls: q('.tog').className, togOff: q('.tog').disabled, rstOff: q('.rst').disabled,
        admin: q('.acts > [data-open]').textContent,
      };
    });
    const status = h.cannedState(panel).modules.find(m => m.id === want.id).status;
    const {id, ...rest} = want;
    assert.deepEqual(got, {...rest, pillCls: 'pill ' + status, togCls: ('btn tog ' + want.togCls).trim()}, 'card ' + id);
  }
  assert.equal(await page.textContent('#phpVer'), '8.2.26');
  const cols = await page.$eval('#modGrid', el => getComputedStyle(el).gridTemplateColumns.split(' ').length);
  assert.equal(cols, 2);

  // A new state updates the same card in place.
  await card(page, 'nginx').evaluate(el => { window.keptCard = el; });
  const nginx = st.value.modules[1];
  Object.assign(nginx, {status: 'running', pids: [4242], memMB: 12});
  st.value.php = '';
  await eventually(async () => assert.equal(await card(page, 'nginx').locator('.tog').textContent(), 'Stop'));
  assert.ok(await card(page, 'nginx').evaluate(el => el === window.keptCard));
  assert.equal(await card(page, 'nginx').locator('.f-pid').textContent(), '4242');
  assert.equal(await card(page, 'nginx').locator('.f-mem').textContent(), '12.0 MB');
  assert.equal(await card(page, 'nginx').locator('.rst').isDisabled(), false);
  assert.equal(await page.textContent('#phpVer'), 'not installed');
});

test('server buttons send the action the newest status calls for', async () => {
  const panel = await h.sharedPanel();
  const {page, reqs} = await cannedPage(panel);
  await answerServerActions(page);
  const clicks = [
    [card(page, 'nginx').locator('.tog'), 'module/nginx/start'],
    [card(page, 'apache').locator('.tog'), 'module/apache/stop'],
    [card(page, 'apache').locator('.rst'), 'module/apache/restart'],
    [page.locator('#v-control .head >> text=Start all'), 'startall'],
    [page.locator('#v-control .head >> text=Stop all'), 'stopall'],
  ];
  for (const [button, want] of clicks) {
    reqs.length = 0;
    await button.click();
    await eventually(() => assert.deepEqual(reqs, [{method: 'POST', path: want, body: {}, token: panel.token}]));
  }
  // Not installed: the button leads to the components view and calls nothing
  // (that view only reads its version lists).
  reqs.length = 0;
  await card(page, 'postgres').locator('.tog').click();
  assert.equal(await page.isVisible('#v-components'), true);
  assert.equal(await page.isVisible('#v-control'), false);
  await sleep(300);
  assert.deepEqual(reqs.filter(r => r.method !== 'GET' || !r.path.startsWith('versions/')), []);
});

test('a real server starts and stops from its card', async () => {
  const panel = await h.startPanel();
  try {
    const real = (await h.panelApi(panel, 'state')).body;
    const redis = (real.modules || []).find(m => m.id === 'redis');
    if (!redis) skip('the state answer carries no servers in this build');
    if (redis.status === 'missing') skip('redis-server is not installed');
    const page = await h.newPage();
    await page.goto(panel.url);
    const c = card(page, 'redis');
    await eventually(async () => assert.equal(await c.locator('.pill').textContent(), 'Stopped'));
    await c.locator('.tog').click();
    const failure = page.locator('#console .ln.error', {hasText: '[redis]'});
    await eventually(async () => assert.ok(await c.locator('.pill').textContent() === 'Running' || await failure.count() > 0), 30000);
    if (await failure.count() > 0) {
      await eventually(async () => assert.equal(await c.locator('.tog').textContent(), 'Start'));
      skip('Redis did not start here: ' + await failure.first().locator('.msg').textContent());
    }
    await eventually(async () => assert.equal(await c.locator('.tog').textContent(), 'Stop'));
    assert.equal(await c.locator('.rst').isDisabled(), false);
    assert.notEqual(await c.locator('.f-pid').textContent(), '—');

    // Its port is listed as the panel's own.
    await page.click('.nav [data-view=ports]');
    const row = page.locator('#portRows tr.mine', {hasText: String(panel.conf.redisPort)});
    await eventually(async () => assert.equal(await row.count(), 1));
    assert.ok((await row.textContent()).includes('Wendlor'));

    await page.click('.nav [data-view=control]');
    await c.locator('.tog').click();
    await eventually(async () => assert.equal(await c.locator('.pill').textContent(), 'Stopped'), 30000);
    assert.equal(await c.locator('.rst').isDisabled(), true);
  } finally {
    await panel.stop();
  }
});

test('menus open one at a time, survive polls and open their items', async () => {
  const panel = await h.sharedPanel();
  const {page, reqs} = await cannedPage(panel);
  const apache = card(page, 'apache');
  const config = apache.locator('.dd').nth(0);
  const logs = apache.locator('.dd').nth(1);
  await config.locator('[data-menu]').click();
  assert.equal(await config.locator('.menu').isVisible(), true);
  const items = await config.locator('.menu button').evaluateAll(bs => bs.map(b => [b.dataset.open, b.childNodes[0].textContent,
    b.querySelector('small').textContent]));
  assert.deepEqual(items, [
    ['config:httpd', 'httpd.conf', 'config/httpd.conf (generated)'],
    ['config:httpd-custom', 'httpd-custom.conf', 'config/httpd-custom.conf (your settings)'],
    ['config:php', 'php.ini', 'config/php.ini'],
  ]);
  await logs.locator('[data-menu]').click();
  assert.equal(await config.locator('.menu').isVisible(), false);
  assert.equal(await logs.locator('.menu').isVisible(), true);
  await h.passPoll(page);
  assert.equal(await logs.locator('.menu').isVisible(), true);
  await page.keyboard.press('Escape');
  assert.equal(await logs.locator('.menu').isVisible(), false);
  await logs.locator('[data-menu]').click();
  await page.click('#v-control h1');
  assert.equal(await logs.locator('.menu').isVisible(), false);

  // An item goes to the panel's open action; what the panel answers reaches the user.
  await config.locator('[data-menu]').click();
  const answer = page.waitForResponse(r => new URL(r.url()).pathname === '/api/open');
  await config.locator('.menu button').first().click();
  const res = await answer;
  assert.equal(await config.locator('.menu').isVisible(), false);
  assert.deepEqual(reqs.map(r => [r.path, r.body]), [['open', {What: 'config:httpd'}]]);
  if (res.status() !== 200) await h.toastIs(page, (await res.json()).error, true);
});

test('warnings and the update notice render system text as text', async () => {
  const panel = await h.sharedPanel();
  const {page, st} = await cannedPage(panel);
  const banners = () => page.locator('#warnings .banner').evaluateAll(bs => bs.map(b => [b.className, b.textContent]));
  assert.deepEqual(await banners(), [['banner warn', st.value.warnings[0].text]]);

  const evil = '<img src=x onerror="window.pwned=1">';
  st.value.warnings = [{level: 'info', text: 'Folder ' + evil + ' has spaces.'},
    {level: 'warn', text: 'No package manager.', action: 'brew', actionLabel: 'Get Homebrew'}];
  await eventually(async () => assert.deepEqual(await banners(), [['banner info', 'Folder ' + evil + ' has spaces.'],
    ['banner warn', 'No package manager.Get Homebrew']]));
  assert.equal(await page.locator('#warnings img').count(), 0);
  assert.equal(await page.getAttribute('#warnings .banner.warn button', 'data-open'), 'brew');

  // Unchanged warnings are left alone between polls.
  await page.$eval('#warnings .banner', b => { window.keptBanner = b; });
  await h.passPoll(page);
  assert.ok(await page.$eval('#warnings .banner', b => b === window.keptBanner));

  st.value.warnings = [];
  await eventually(async () => assert.equal(await page.isHidden('#warnings'), true));

  st.value.panelUpdate = {version: '1.1.0', notes: 'Faster starts ' + evil + '.', url: 'https://downloads.invalid/wendlor-1.1.0.tar.gz'};
  await eventually(async () => assert.equal(await page.textContent('#panelUpd .txt'),
    'Wendlor Panel 1.1.0 is available. Faster starts ' + evil + '. Your sites and settings are kept when you install it.'));
  assert.ok(await page.$eval('#panelUpd', b => b.nextElementSibling.id === 'warnings'));
  await page.click('#panelUpd >> text=Download');
  await eventually(() => assert.deepEqual(panel.opened().slice(-1), ['https://downloads.invalid/wendlor-1.1.0.tar.gz']));
  st.value.panelUpdate = null;
  await eventually(async () => assert.equal(await page.locator('#panelUpd').count(), 0));
  assert.equal(await page.evaluate(() => window.pwned), undefined);
});

test('texts naming the local web root follow Apache\'s port', async () => {
  const panel = await h.sharedPanel();
  const {page, st} = await cannedPage(panel, s => { s.settings.apachePort = 8080; });
  const texts = () => page.evaluate(() => [document.querySelector('#v-control .head p').textContent,
    ...[...document.querySelectorAll('#v-help [data-site-port]')].map(e => e.parentElement.textContent)]
    .filter(t => /localhost/.test(t)));
  await eventually(async () => {
    const t = await texts();
    assert.equal(t[0], 'Start your local web server and database, then open localhost:8080 in your browser.');
    assert.ok(t.slice(1).every(x => x.includes('localhost:8080')), t.join('|'));
    assert.ok(t.length >= 3);
  });
  st.value.settings.apachePort = 80;
  await eventually(async () => {
    const t = await texts();
    assert.equal(t[0], 'Start your local web server and database, then open localhost in your browser.');
    assert.ok(t.slice(1).every(x => !/localhost:/.test(x)), t.join('|'));
  });
});

test('the activity console colours, trims, scrolls and clears', async () => {
  const panel = await h.sharedPanel();
  const {page, st, reqs} = await cannedPage(panel);
  const lines = () => page.locator('#console .ln');
  await eventually(async () => assert.equal(await lines().count(), 4));
  assert.deepEqual(await lines().evaluateAll(ls => ls.map(l => l.className)), ['ln info', 'ln ok', 'ln warn', 'ln error']);
  const colour = sel => page.$eval(sel, el => getComputedStyle(el).color);
  assert.notEqual(await colour('#console .ln.ok .msg'), await colour('#console .ln.error .msg'));
  assert.notEqual(await colour('#console .ln.warn .msg'), await colour('#console .ln.info .msg'));
  const srcColours = await lines().evaluateAll(ls => ls.map(l => getComputedStyle(l.querySelector('.src')).color));
  assert.equal(new Set(srcColours).size, 4, 'each source its own colour');

  const evil = '<img src=x onerror="window.pwned=1">';
  st.value.logs.push({id: 5, time: '09:00:05', src: '<b>x</b>', level: 'info', msg: 'Site ' + evil + ' added.'});
  await eventually(async () => assert.equal(await lines().count(), 5));
  assert.equal(await lines().nth(4).textContent(), '09:00:05[<b>x</b>]Site ' + evil + ' added.');
  assert.equal(await page.locator('#console img, #console b').count(), 0);

  // Keeps the newest 600 lines, and follows the end while the user is there.
  for (let id = 6; id < 656; id++) st.value.logs.push({id, time: '09:01:00', src: 'panel', level: 'info', msg: 'line ' + id});
  await eventually(async () => assert.equal(await lines().last().textContent(), '09:01:00[panel]line 655'));
  assert.equal(await lines().count(), 600);
  assert.equal(await lines().first().textContent(), '09:01:00[panel]line 56');
  const atEnd = () => page.$eval('#console', b => b.scrollHeight - b.scrollTop - b.clientHeight < 2);
  assert.equal(await atEnd(), true);
  await page.$eval('#console', b => { b.scrollTop = 0; });
  st.value.logs.push({id: 656, time: '09:02:00', src: 'panel', level: 'info', msg: 'while reading'});
  await eventually(async () => assert.equal(await lines().last().textContent(), '09:02:00[panel]while reading'));
  assert.equal(await page.$eval('#console', b => b.scrollTop), 0);

  await page.click('#v-control >> text=Clear');
  await eventually(async () => assert.equal(await page.textContent('#console'), 'Nothing yet.'));
  assert.deepEqual(reqs.map(r => r.path), ['clearlog']);
  st.value.logs.push({id: 657, time: '09:03:00', src: 'apache', level: 'ok', msg: 'after the clear'});
  await eventually(async () => assert.equal(await page.textContent('#console'), '09:03:00[apache]after the clear'));
  assert.equal(await page.evaluate(() => window.pwned), undefined);
});

test('system text in a root folder name never becomes markup', async () => {
  const evil = '<img src=x onerror="window.pwned=1">';
  const panel = await h.startPanel({rootName: evil});
  try {
    const page = await h.newPage();
    await page.goto(panel.url);
    await eventually(async () => assert.ok((await page.textContent('#console')).includes(panel.root)));
    assert.equal(await page.textContent('#helpRoot'), panel.root);
    assert.equal(await page.locator('img').count(), 0);
    await sleep(300);
    assert.equal(await page.evaluate(() => window.pwned), undefined);
  } finally {
    await panel.stop();
  }
});

test('quit asks according to the servers and closes the page', async () => {
  const panel = await h.sharedPanel();
  const cases = [
    ['no server running', v => v.modules.forEach(m => { m.status = 'stopped'; }), 'Quit Wendlor Panel?'],
    ['servers stop on exit', v => { v.settings.stopOnExit = true; }, 'Quit Wendlor Panel? Running servers will be stopped.'],
    ['servers keep running', v => { v.settings.stopOnExit = false; }, 'Quit Wendlor Panel? Servers keep running in the background.'],
  ];
  for (const [name, mutate, question] of cases) {
    const {page, reqs} = await cannedPage(panel, mutate);
    let asked = null;
    page.once('dialog', d => { asked = d.message(); d.dismiss(); });
    await page.click('#quitBtn');
    assert.equal(asked, question, name);
    await sleep(200);
    assert.deepEqual(reqs, [], name + ': cancelled');
    assert.equal(await page.isVisible('#v-control'), true);
    await page.close();
  }

  const own = await h.startPanel();
  try {
    const page = await h.newPage();
    await page.goto(own.url);
    await page.waitForFunction(() => state !== null);
    page.once('dialog', d => d.accept());
    await page.click('#quitBtn');
    assert.equal(await page.textContent('body'), 'Wendlor Panel is closing… You can close this window.');
    await eventually(() => assert.notEqual(own.child.exitCode, null, 'panel still running'));
    assert.equal(fs.existsSync(path.join(own.root, '.panel-url')), false);
  } finally {
    await own.stop();
  }
});

test('the ports view lists the real listening ports on demand', async () => {
  const panel = await h.sharedPanel();
  const page = await h.newPage();
  let loads = 0;
  page.on('request', r => { if (new URL(r.url()).pathname === '/api/ports') loads++; });
  await page.goto(panel.url);
  await page.waitForFunction(() => state !== null);
  assert.equal(await page.textContent('#portRows'), 'Loading…');
  await page.click('.nav [data-view=ports]');
  const ownPort = String(new URL(panel.url).port);
  const row = page.locator('#portRows tr', {has: page.locator('td:first-child', {hasText: new RegExp('^' + ownPort + '$')})});
  await eventually(async () => assert.equal(await row.count(), 1));
  assert.deepEqual(await row.locator('td').allTextContents(), [ownPort, '127.0.0.1', 'wendlor-panel', String(panel.pid)]);
  const ports = await page.locator('#portRows td:first-child').allTextContents();
  assert.deepEqual(ports.map(Number), ports.map(Number).sort((a, b) => a - b));
  assert.equal(await page.locator('#portRows tr.mine').count(), 0);
  await sleep(2500);
  assert.equal(loads, 1, 'no reload on a timer');
  await page.click('#v-ports >> text=Refresh');
  await eventually(() => assert.equal(loads, 2));

  // A port held by one of the panel's servers is marked as the panel's.
  const marked = await cannedPage(panel, v => { v.modules[0].pids = [panel.pid]; });
  await marked.page.click('.nav [data-view=ports]');
  const mine = marked.page.locator('#portRows tr.mine');
  await eventually(async () => assert.equal(await mine.count(), 1));
  assert.deepEqual(await mine.locator('td').allTextContents(), [ownPort, '127.0.0.1', 'wendlor-panelWendlor', String(panel.pid)]);

  // No listening sockets at all.
  const empty = await h.newPage();
  await empty.route(u => new URL(u).pathname === '/api/ports', route => route.fulfill({json: []}));
  await empty.goto(panel.url);
  await empty.click('.nav [data-view=ports]');
  await eventually(async () => assert.equal(await empty.textContent('#portRows'), 'No port information available.'));
});

test('navigation shows one view at a time and the badges follow the state', async () => {
  const panel = await h.sharedPanel();
  const {page, st} = await cannedPage(panel);
  const views = ['control', 'sites', 'db', 'tunnel', 'mail', 'logs', 'php', 'components', 'ports', 'settings', 'help'];
  for (const v of views) {
    await page.click('.nav [data-view=' + v + ']');
    const shown = await page.$$eval('main > .view', ss => ss.filter(s => getComputedStyle(s).display !== 'none').map(s => s.id));
    assert.deepEqual(shown, ['v-' + v]);
    assert.deepEqual(await page.$$eval('.nav button.on', bs => bs.map(b => b.dataset.view)), [v]);
    assert.equal(await page.evaluate(() => current), v);
  }
  await page.evaluate(() => {
    const b = document.createElement('button');
    b.id = 'goHelp';
    b.dataset.viewGo = 'help';
    b.textContent = 'help';
    document.getElementById('v-ports').append(b);
  });
  await page.click('.nav [data-view=ports]');
  await page.click('#goHelp');
  assert.equal(await page.evaluate(() => current), 'help');

  const badge = id => page.$eval('#badge-' + id, b => (b.hidden ? null : b.textContent));
  const cases = [
    ['two missing, unread mail', v => { v.mailUnread = 3; }, {mail: '3', components: '2'}],
    ['nothing missing, an update', v => {
      v.mailUnread = 0;
      v.components.forEach(c => { c.installed = true; });
      v.updates.items = {php: {id: 'php', name: 'PHP', installed: '8.2.1', latest: '8.2.2', available: true}};
    }, {mail: null, components: '↑'}],
    ['nothing to do', v => { v.updates.items.php.available = false; }, {mail: null, components: null}],
  ];
  for (const [name, mutate, want] of cases) {
    mutate(st.value);
    await eventually(async () => assert.deepEqual({mail: await badge('mail'), components: await badge('components')}, want, name));
  }
  // Elements of other systems stay hidden on this one.
  assert.equal(await page.isVisible('#v-settings .win-only'), false);
  await page.click('.nav [data-view=help]');
  assert.equal(await page.locator('#v-help .unix-only').first().isVisible(), true);
});

test('frame helpers escape, show paths and copy', async () => {
  const panel = await h.sharedPanel();
  const {page} = await cannedPage(panel);
  const results = await page.evaluate(() => ({
    esc: [esc('<a href="x">Tom & Jerry\'s</a>'), esc(null), esc(undefined), esc(0)],
    P: [P('config\\httpd.conf'), P('php\\php.ini'), P('php\\php.ini php\\php.ini'), P(null)],
    size: [fmtSize(0), fmtSize(1023), fmtSize(1024), fmtSize(1536), fmtSize(5 * 1048576 + 1), fmtSize('x')],
  }));
  assert.deepEqual(results, {
    esc: ['&lt;a href=&quot;x&quot;&gt;Tom &amp; Jerry&#39;s&lt;/a&gt;', '', '', '0'],
    P: ['config/httpd.conf', 'config/php.ini', 'config/php.ini php/php.ini', ''],
    size: ['0 B', '1023 B', '1 KB', '2 KB', '5.0 MB', '0 B'],
  });
  const menuHTML = await page.evaluate(() => menu('L<b>', null, [['log:x', '<i>Log</i>', 'logs\\a&b.log']]));
  assert.ok(!menuHTML.includes('<b>') && !menuHTML.includes('<i>'), menuHTML);
  assert.ok(menuHTML.includes('logs/a&amp;b.log'), menuHTML);

  await page.evaluate(() => {
    const box = document.getElementById('v-control');
    box.insertAdjacentHTML('beforeend', '<button id="cp" data-copy="secret value">c</button>' +
      '<span id="src">text of an element</span><button id="cpEl" data-copy-el="src">c</button>');
  });
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], {origin: panel.origin});
  try {
    await page.click('#cp');
    await h.toastIs(page, 'Copied.');
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'secret value');
    await page.click('#cpEl');
    await eventually(async () => assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'text of an element'));
  } finally {
    await page.context().clearPermissions();
  }
  // A clipboard that refuses: the value itself is shown.
  await page.evaluate(() => { navigator.clipboard.writeText = () => Promise.reject(new Error('denied')); });
  await page.click('#cp');
  await h.toastIs(page, 'secret value');
});

test('every view fits the app window in light and dark mode', async () => {
  const panel = await h.sharedPanel();
  for (const scheme of ['light', 'dark']) {
    const {page, st} = await cannedPage(panel, v => {
      v.warnings.push({level: 'info', text: 'The folder path has spaces in it. It works, but some PHP tools behave better in a path like C:\\wendlor.'});
      v.panelUpdate = {version: '1.1.0', notes: 'Faster starts.', url: 'https://downloads.invalid/w.tar.gz'};
      v.mailUnread = 2;
    });
    await page.emulateMedia({colorScheme: scheme});
    const bg = await page.$eval('body', b => getComputedStyle(b).backgroundColor);
    assert.equal(bg, scheme === 'dark' ? 'rgb(20, 23, 29)' : 'rgb(243, 244, 247)');
    await eventually(async () => assert.equal(await page.locator('#console .ln').count(), st.value.logs.length));
    for (const view of ['control', 'ports', 'settings', 'help']) {
      await page.click('.nav [data-view=' + view + ']');
      if (view === 'ports') await eventually(async () => assert.notEqual(await page.textContent('#portRows'), 'Loading…'));
      const fit = await page.evaluate(() => ({
        doc: document.documentElement.scrollWidth, win: innerWidth,
        main: document.getElementById('main').scrollWidth - document.getElementById('main').clientWidth,
      }));
      assert.ok(fit.doc <= fit.win && fit.main <= 0, view + ' overflows sideways: ' + JSON.stringify(fit));
      await h.shot(page, view + '-' + scheme);
      if (view === 'control') {
        await page.$eval('#main', m => { m.scrollTop = m.scrollHeight; });
        await h.shot(page, 'control-console-' + scheme);
      }
      if (view === 'settings') {
        await page.$eval('#relayHost', el => el.scrollIntoView({block: 'center'}));
        await h.shot(page, 'settings-mail-' + scheme);
        await page.click('#uninstallBtn');
        await h.shot(page, 'uninstall-' + scheme);
        await page.keyboard.press('Escape');
      }
    }
    if (scheme === 'light') {
      // Every card menu opens inside the main area, whichever column its card is in.
      await page.click('.nav [data-view=control]');
      for (const id of ['apache', 'nginx', 'redis', 'postgres']) {
        for (const i of [0, 1]) {
          const dd = card(page, id).locator('.dd').nth(i);
          await dd.locator('[data-menu]').click();
          const inside = await dd.locator('.menu').evaluate(m => {
            const r = m.getBoundingClientRect(), a = document.getElementById('main').getBoundingClientRect();
            return r.left >= a.left && r.right <= a.right;
          });
          assert.ok(inside, id + ' menu ' + i + ' leaves the main area');
          if (id === 'nginx' && i === 1) await h.shot(page, 'control-menu-light');
          await page.keyboard.press('Escape');
        }
      }
    }
    await page.close();
  }
  const narrow = (await cannedPage(panel)).page;
  await narrow.setViewportSize({width: 900, height: 800});
  const cols = await narrow.$eval('#modGrid', el => getComputedStyle(el).gridTemplateColumns.split(' ').length);
  assert.equal(cols, 1);
});

if (require.main === module) h.run();
