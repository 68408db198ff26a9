'use strict';
// The Components view's cards, buttons and install requests, in Chromium
// against the real panel with canned component states.
const h = require('./harness');
const {test, assert, eventually} = h;

async function componentsPage(panel, mutate) {
  const st = {value: h.cannedState(panel)};
  if (mutate) mutate(st.value);
  const page = await h.newPage();
  await h.serveState(page, panel, st);
  // Installs are answered here: the canned components don't exist.
  await page.route(u => /^\/api\/(install\/|installall$)/.test(new URL(u).pathname), route => route.fulfill({json: {ok: true}}));
  const reqs = h.recordRequests(page);
  await page.goto(panel.url);
  await page.waitForFunction(() => state !== null);
  await page.click('.nav [data-view=components]');
  return {page, st, reqs};
}

function cards(page) {
  return page.$$eval('#compList .comp', cs => cs.map(c => ({
    id: c.dataset.id,
    stat: c.querySelector('.cstat').textContent,
    line: c.querySelector('.cline').textContent,
    note: c.querySelector('.cnote').hidden ? '' : c.querySelector('.cnote').textContent,
    bar: c.querySelector('.cbar').hidden ? '' : c.querySelector('.cbar').classList.contains('ind') ? 'ind'
      : c.querySelector('.cbar > span').style.width,
    btn: c.querySelector('.cbtn').textContent,
    primary: c.querySelector('.cbtn').classList.contains('primary'),
    disabled: c.querySelector('.cbtn').disabled,
  })));
}

test('component cards show state, progress and the right button', async () => {
  const panel = await h.sharedPanel();
  const {page} = await componentsPage(panel, s => {
    const c = Object.fromEntries(s.components.map(x => [x.id, x]));
    Object.assign(c.apache, {desc: 'Web server', folder: '/usr/sbin/apache2', version: '2.4.72'});
    Object.assign(c.mariadb, {busy: true, stage: 'Setting up <b>mariadb</b>…', progress: 0, total: 0});
    Object.assign(c.phpmyadmin, {busy: true, stage: 'Downloading…', progress: 5 * 1048576, total: 20 * 1048576});
    Object.assign(c.composer, {busy: true, stage: 'Downloading…', progress: 300 * 1048576, total: 0});
    c.redis.version = '';
    s.node = '20.19.2';
    s.updates.items = {php: {available: true, latest: '8.4.1'}};
  });
  const got = await cards(page);
  assert.deepEqual(got.map(c => c.id), ['apache', 'nginx', 'nodejs', 'php', 'mariadb', 'redis', 'postgresql', 'phpmyadmin', 'composer']);
  const by = Object.fromEntries(got.map(c => [c.id, c]));
  assert.deepEqual(by.apache, {id: 'apache', stat: 'Installed · 2.4.72', line: 'Web server · /usr/sbin/apache2', note: '', bar: '',
    btn: 'Update', primary: false, disabled: false});
  assert.equal(by.nginx.btn, 'Reinstall');
  assert.equal(by.redis.stat, 'Installed');
  assert.deepEqual([by.php.btn, by.php.primary], ['Update to 8.4.1', true]);
  assert.deepEqual([by.postgresql.stat, by.postgresql.btn, by.postgresql.primary], ['Not installed', 'Install', true]);
  assert.deepEqual([by.mariadb.line, by.mariadb.bar, by.mariadb.btn, by.mariadb.disabled],
    ['Setting up <b>mariadb</b>…', 'ind', 'Installing…', true]);
  assert.deepEqual([by.phpmyadmin.line, by.phpmyadmin.bar], ['Downloading… 5.0 MB of 20.0 MB', '25%']);
  assert.deepEqual([by.composer.line, by.composer.bar], ['Downloading… 300 MB', 'ind']);
  assert.equal(by.nodejs.note, "Using this computer's Node.js 20.19.2 for now. Install to get Wendlor's own copy and choose any version.");
  // Two of the missing ones are needed (phpMyAdmin, Composer); a busy entry holds the button.
  assert.equal(await page.textContent('#badge-components'), '2');
  assert.equal(await page.isDisabled('#installAllBtn'), true);
  assert.match(await page.textContent('#compIntro'), /with apt and sets them up/);
  assert.deepEqual(page.errors || [], []);
});

test('install buttons ask before a reinstall and post the install', async () => {
  const panel = await h.sharedPanel();
  const {page, st, reqs} = await componentsPage(panel);
  const posts = () => reqs.filter(r => r.method === 'POST').map(r => r.path);

  let asked = '';
  page.once('dialog', d => { asked = d.message(); d.dismiss(); });
  await page.click('#compList .comp[data-id=nginx] .cbtn');
  assert.equal(asked, 'Reinstall Nginx?\nYour settings files are kept.');
  assert.deepEqual(posts(), []);
  page.once('dialog', d => d.accept());
  await page.click('#compList .comp[data-id=nginx] .cbtn');
  await page.click('#compList .comp[data-id=composer] .cbtn');  // not installed: no question
  await page.click('#installAllBtn');
  await eventually(() => assert.deepEqual(posts(), ['install/nginx', 'install/composer', 'installall']));

  // With nothing needed missing, installing everything has nothing to do.
  st.value.components.forEach(c => { c.installed = true; });
  await eventually(async () => assert.equal(await page.isDisabled('#installAllBtn'), true));
  assert.equal(await page.isHidden('#badge-components'), true);
});

test('version menus list the offered versions and install the chosen one', async () => {
  const panel = await h.sharedPanel();
  const asked = [];
  const lists = {
    nodejs: {versions: [
      {v: '23.3.0', label: 'Node.js 23.3.0', group: 'Node.js 23 (current)'},
      {v: '22.12.0', label: 'Node.js 22.12.0', group: 'Node.js 22 LTS (Jod)', rec: true},
      {v: '22.11.0', label: 'Node.js 22.11.0', group: 'Node.js 22 LTS (Jod)'}], note: 'Official builds from nodejs.org.'},
    composer: {versions: [{v: '2.8.4', label: 'Composer 2.8.4', group: 'Composer 2.8'},
      {v: '2.8.3', label: 'Composer 2.8.3', group: 'Composer 2.8'}]},
  };
  const st = {value: h.cannedState(panel)};
  Object.assign(st.value.components.find(c => c.id === 'composer'), {installed: true, version: '2.8.3'});
  const page = await h.newPage();
  await h.serveState(page, panel, st);
  await page.route(u => new URL(u).pathname.startsWith('/api/versions/'), route => {
    const u = new URL(route.request().url());
    const id = u.pathname.slice('/api/versions/'.length);
    asked.push(id + u.search);
    if (id === 'phpmyadmin') return route.fulfill({status: 400, json: {error: 'www.phpmyadmin.net can\'t be reached'}});
    return route.fulfill({json: lists[id] || {versions: [], note: "The version comes from your system's packages."}});
  });
  const installs = [];
  await page.route(u => /^\/api\/install\//.test(new URL(u).pathname), route => {
    const u = new URL(route.request().url());
    installs.push(route.request().method() + ' ' + u.pathname.slice(5) + u.search);
    return route.fulfill({json: {ok: true}});
  });
  await page.goto(panel.url);
  await page.waitForFunction(() => state !== null);
  await page.click('.nav [data-view=components]');
  const menu = id => page.locator('#compList .comp[data-id=' + id + '] .cver');
  await eventually(async () => assert.equal(await menu('nodejs').isVisible(), true));
  assert.equal(asked.length, 9);

  const node = await menu('nodejs').evaluate(h => {
    const s = h.querySelector('select');
    return {title: s.title, items: [...s.querySelectorAll('option')].map(o =>
      (o.parentElement.tagName === 'OPTGROUP' ? o.parentElement.label + ' / ' : '') + o.textContent)};
  });
  assert.deepEqual(node, {title: 'Official builds from nodejs.org.', items: ['Recommended · 22.12.0',
    'Node.js 23 (current) / Node.js 23.3.0', 'Node.js 22 LTS (Jod) / Node.js 22.12.0 (recommended)',
    'Node.js 22 LTS (Jod) / Node.js 22.11.0']});
  assert.equal(await menu('php').isVisible(), false);
  assert.equal(await menu('php').getAttribute('title'), "The version comes from your system's packages.");
  const pma = await menu('phpmyadmin').evaluate(h => {
    const s = h.querySelector('select');
    return [s.disabled, s.title, s.options[0].textContent];
  });
  assert.deepEqual(pma, [true, "www.phpmyadmin.net can't be reached", 'Versions unavailable']);
  assert.equal(await menu('composer').evaluate(h => h.querySelector('option').textContent), 'Newest');

  const button = id => page.locator('#compList .comp[data-id=' + id + '] .cbtn');
  await menu('nodejs').locator('select').selectOption('22.11.0');
  await eventually(async () => assert.equal(await button('nodejs').textContent(), 'Install 22.11.0'));
  await button('nodejs').click();
  await menu('composer').locator('select').selectOption('2.8.4');
  assert.equal(await button('composer').textContent(), 'Switch to 2.8.4');
  let question = '';
  page.once('dialog', d => { question = d.message(); d.accept(); });
  await button('composer').click();
  assert.equal(question, 'Switch Composer from 2.8.3 to 2.8.4?\nYour settings files are kept.');
  await menu('composer').locator('select').selectOption('2.8.3');
  assert.equal(await button('composer').textContent(), 'Reinstall 2.8.3');
  await eventually(() => assert.deepEqual(installs, ['POST install/nodejs?v=22.11.0', 'POST install/composer?v=2.8.4']));
  // The choice survives polls; another visit of the view asks nothing again.
  await h.passPoll(page);
  assert.equal(await menu('nodejs').locator('select').inputValue(), '22.11.0');
  await page.click('.nav [data-view=help]');
  await page.click('.nav [data-view=components]');
  assert.equal(asked.length, 9);
  assert.deepEqual(page.errors || [], []);
});

test('the update head, card tags and notes follow the update state', async () => {
  const panel = await h.sharedPanel();
  const {page, st, reqs} = await componentsPage(panel, s => {
    s.components.forEach(c => { c.installed = true; });
    s.updates = {items: {
      phpmyadmin: {id: 'phpmyadmin', name: 'phpMyAdmin', installed: '5.2.1', latest: '5.2.2', available: true, note: 'Read <b>this</b>.'},
      nodejs: {id: 'nodejs', name: 'Node.js', installed: '22.1.0', latest: '', available: false, error: 'feed down'},
      php: {id: 'php', name: 'PHP', installed: '8.3.1', latest: '8.3.1', available: false, newer: '8.4'},
    }, checked: '2026-10-18 09:30', checking: false, sources: 'built in (2026-10-18)'};
  });
  await page.route(u => new URL(u).pathname === '/api/updates', route => route.fulfill({json: {ok: true}}));
  await page.route(u => new URL(u).pathname.startsWith('/api/versions/'), route => route.fulfill({json: {versions: []}}));
  const card = id => page.locator('#compList .comp[data-id=' + id + ']');
  await eventually(async () => assert.equal(await page.textContent('#compUpdLine'),
    'Last checked 2026-10-18 09:30. 1 update available. Download recipes: built in (2026-10-18).'));
  assert.equal(await card('phpmyadmin').locator('.ctag').textContent(), 'Update: 5.2.2');
  assert.equal(await card('phpmyadmin').locator('.cnote').textContent(), 'Read <b>this</b>.');
  assert.equal(await card('phpmyadmin').locator('.cbtn').textContent(), 'Update to 5.2.2');
  assert.equal(await card('nodejs').locator('.ctag').isHidden(), true);
  assert.equal(await card('php').locator('.cnote').textContent(),
    'PHP 8.4 is out too. To move to it, choose it in the version menu, then click Switch.');
  assert.equal(await page.textContent('#badge-components'), '↑');
  assert.equal(await page.isVisible('#compUpdAllBtn'), true);

  let asked = '';
  page.once('dialog', d => { asked = d.message(); d.accept(); });
  await page.click('#compUpdAllBtn');
  assert.equal(asked, 'Install all available updates?\nServers being updated need to be stopped first.');
  await page.click('#compCheckBtn');
  await h.toastIs(page, 'Checking for updates…');
  const posts = () => reqs.filter(r => r.path === 'updates').map(r => r.body.Action);
  await eventually(() => assert.deepEqual(posts(), ['installall', 'check']));

  st.value.updates = {items: {}, checked: '', checking: true, sources: ''};
  await eventually(async () => assert.equal(await page.textContent('#compCheckBtn'), 'Checking…'));
  assert.equal(await page.isDisabled('#compCheckBtn'), true);
  assert.equal(await page.isHidden('#compUpdAllBtn'), true);
  assert.equal(await page.textContent('#compUpdLine'), 'Not checked yet.');
  st.value.updates = {items: {}, checked: '2026-10-18 10:00', checking: false, sources: ''};
  await eventually(async () => assert.equal(await page.textContent('#compUpdLine'), 'Last checked 2026-10-18 10:00. Everything is up to date.'));
  assert.deepEqual(page.errors || [], []);
});
