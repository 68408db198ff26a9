'use strict';
// The settings form, the uninstall dialog and the help view, in Chromium
// against the real panel.
const h = require('./harness');
const {test, skip, assert, eventually, sleep} = h;

const FIELDS = ['apachePort', 'nginxPort', 'nginxHttpsPort', 'autoStartNginx', 'redisPort', 'pgPort', 'autoStartRedis',
  'autoStartPostgres', 'mysqlPort', 'allowLan', 'autoStartApache', 'autoStartMysql', 'stopOnExit', 'timezone', 'phpBranch',
  'mariadbBranch', 'mysqlRootPassword', 'editor', 'tld', 'https', 'httpsPort', 'mailCatcher', 'smtpPort', 'autoBackup',
  'backupKeep', 'openAtLogin', 'checkUpdates', 'autoUpdate', 'relayHost', 'relayPort', 'relaySecurity', 'relayUser',
  'relayPassword', 'relayFrom'];

async function settingsPage(panel, mutate) {
  const st = {value: h.cannedState(panel)};
  if (mutate) mutate(st.value);
  const page = await h.newPage();
  await h.serveState(page, panel, st);
  const reqs = h.recordRequests(page);
  await page.goto(panel.url);
  await page.waitForFunction(() => settingsLoaded);
  await page.click('.nav [data-view=settings]');
  return {page, st, reqs};
}

// What the form shows, key by key: switches as booleans, the rest as text.
function formValues(page) {
  return page.evaluate(keys => Object.fromEntries(keys.map(k => {
    const el = document.getElementById(k);
    return [k, el.type === 'checkbox' ? el.checked : el.value];
  })), FIELDS);
}

test('the form shows the stored settings and keeps unsaved edits', async () => {
  const panel = await h.sharedPanel();
  const {page, st, reqs} = await settingsPage(panel, v => {
    Object.assign(v.settings, {tld: 'dev', relaySecurity: 'SSL', relayPort: 0, allowLan: true, relayPassword: '••••'});
  });
  const s = st.value.settings;
  const want = Object.fromEntries(FIELDS.map(k => [k, typeof s[k] === 'boolean' ? s[k] : String(s[k])]));
  want.relayPort = '';
  assert.deepEqual(await formValues(page), want);
  // Values the lists don't offer stay selected as extra entries.
  assert.deepEqual(await page.$$eval('#tld option', os => os.map(o => o.value)), ['localhost', 'test', 'dev']);
  assert.deepEqual(await page.$$eval('#relaySecurity option', os => os.map(o => o.value)), ['starttls', 'ssl', 'none', 'SSL']);
  assert.equal(await page.isVisible('#phpBranch'), false);

  // Shown again, the form takes the newest settings...
  s.apachePort = 18080;
  await h.passPoll(page);
  assert.equal(await page.inputValue('#apachePort'), String(panel.conf.apachePort), 'a poll never refills a filled form');
  await page.click('.nav [data-view=help]');
  await page.click('.nav [data-view=settings]');
  assert.equal(await page.inputValue('#apachePort'), '18080');

  // ...but never over the user's edits, from a poll or from showing the view.
  await page.fill('#nginxPort', '8090');
  await page.uncheck('#allowLan');
  s.nginxPort = 9999;
  s.allowLan = true;
  await h.passPoll(page);
  await page.click('.nav [data-view=help]');
  await page.click('.nav [data-view=settings]');
  assert.equal(await page.inputValue('#nginxPort'), '8090');
  assert.equal(await page.isChecked('#allowLan'), false);

  // Enter in a field saves nothing and leaves the page where it is.
  await page.press('#timezone', 'Enter');
  await sleep(300);
  assert.deepEqual(reqs, []);
  assert.equal(await page.evaluate(() => current), 'settings');
});

test('a save posts every field and a refusal keeps the edits', async () => {
  const panel = await h.sharedPanel();
  const {page, st, reqs} = await settingsPage(panel);
  const s = st.value.settings;
  await page.fill('#redisPort', '');
  await page.fill('#editor', '');
  await page.selectOption('#tld', 'test');
  await page.check('#allowLan');
  // Apache on the mail catcher's port: the panel refuses this.
  await page.fill('#apachePort', String(s.smtpPort));
  const answer = page.waitForResponse(r => new URL(r.url()).pathname === '/api/settings');
  await page.click('#saveSettingsBtn');
  const res = await answer;
  assert.equal(reqs.length, 1);
  const body = reqs[0].body;
  assert.deepEqual(Object.keys(body), FIELDS, 'every field but shareDomain, in form order');
  assert.deepEqual({apachePort: body.apachePort, redisPort: body.redisPort, relayPort: body.relayPort, editor: body.editor,
    tld: body.tld, allowLan: body.allowLan, stopOnExit: body.stopOnExit, mysqlRootPassword: body.mysqlRootPassword,
    pgPort: body.pgPort, timezone: body.timezone},
  {apachePort: s.smtpPort, redisPort: 0, relayPort: 0, editor: '', tld: 'test', allowLan: true, stopOnExit: true,
    mysqlRootPassword: s.mysqlRootPassword, pgPort: s.pgPort, timezone: s.timezone});
  assert.equal(res.status(), 400);
  await h.toastIs(page, (await res.json()).error, true);
  assert.equal(await page.evaluate(() => dirtySettings), true);
  await h.passPoll(page);
  assert.equal(await page.inputValue('#redisPort'), '');
  assert.equal(await page.inputValue('#tld'), 'test');
  assert.notEqual(panel.settingsFile().tld, 'test', 'nothing stored');
});

test('a save stores the settings and the form shows what was stored', async () => {
  const panel = await h.startPanel();
  try {
    const real = (await h.panelApi(panel, 'state')).body;
    if (!real.settings) skip('the state answer carries no settings in this build');
    const page = await h.newPage();
    await page.goto(panel.url);
    await page.waitForFunction(() => settingsLoaded);
    await page.click('.nav [data-view=settings]');
    const nginxPort = await h.freePort();  // a port no other setting holds
    await page.fill('#redisPort', '');
    await page.fill('#editor', '');
    await page.fill('#nginxPort', String(nginxPort));
    await page.fill('#timezone', 'Europe/Paris ');
    await page.click('#saveSettingsBtn');
    await h.toastIs(page, 'Settings saved.');
    await eventually(async () => assert.equal(await page.inputValue('#redisPort'), '6379'));
    assert.equal(await page.inputValue('#editor'), 'notepad.exe');
    assert.equal(await page.inputValue('#nginxPort'), String(nginxPort));
    assert.equal(await page.inputValue('#timezone'), 'Europe/Paris');
    assert.equal(await page.inputValue('#relayPort'), '');
    assert.equal(await page.evaluate(() => dirtySettings), false);
    const file = panel.settingsFile();
    assert.deepEqual({nginxPort: file.nginxPort, redisPort: file.redisPort, editor: file.editor, shareDomain: file.shareDomain},
      {nginxPort, redisPort: 6379, editor: 'notepad.exe', shareDomain: ''});
  } finally {
    await panel.stop();
  }
});

test('the mail presets fill in the server without saving', async () => {
  const panel = await h.sharedPanel();
  const {page, reqs} = await settingsPage(panel);
  const cases = [['Use Gmail', 'smtp.gmail.com'], ['Use Outlook', 'smtp-mail.outlook.com']];
  for (const [button, host] of cases) {
    await page.click('#v-settings >> text=' + button);
    assert.deepEqual([await page.inputValue('#relayHost'), await page.inputValue('#relayPort'), await page.inputValue('#relaySecurity')],
      [host, '587', 'starttls'], button);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'relayUser');
    assert.equal(await page.evaluate(() => dirtySettings), true);
  }
  await sleep(300);
  assert.deepEqual(reqs, []);
});

test('the uninstall dialog sends only on Uninstall', async () => {
  const panel = await h.sharedPanel();
  const {page, reqs} = await settingsPage(panel);
  // The real uninstall would clean this machine (hosts file, trust store):
  // the test answers it, first as the panel does on success, then with a refusal.
  let answer = {json: {ok: true}};
  await page.route(u => new URL(u).pathname === '/api/uninstall', route => route.fulfill(answer));
  const dlg = page.locator('#uninstallDlg');
  const open = async () => {
    await page.click('#uninstallBtn');
    assert.equal(await dlg.isVisible(), true);
    assert.equal(await page.isChecked('#keepSites'), false);
    assert.equal(await page.isVisible('#uninstallWarn'), true);
  };
  await open();
  await page.check('#keepSites');
  assert.equal(await page.isVisible('#uninstallWarn'), false);
  await page.uncheck('#keepSites');
  assert.equal(await page.isVisible('#uninstallWarn'), true);
  await page.check('#keepSites');
  await dlg.locator('text=Cancel').click();
  assert.equal(await dlg.isVisible(), false);
  await open();  // the keep switch starts off again
  await page.keyboard.press('Escape');
  assert.equal(await dlg.isVisible(), false);
  await sleep(300);
  assert.deepEqual(reqs, [], 'closing without Uninstall sends nothing');

  const cases = [
    [true, {json: {ok: true}}, 'Uninstalling Wendlor Panel… the window closes when it is done.', false],
    [false, {status: 400, json: {error: 'Every server must stop first.'}}, 'Every server must stop first.', true],
  ];
  for (const [keep, fulfil, toast, bad] of cases) {
    answer = fulfil;
    reqs.length = 0;
    await open();
    if (keep) await page.check('#keepSites');
    await dlg.locator('button[value=uninstall]').click();
    await h.toastIs(page, toast, bad);
    assert.deepEqual(reqs.map(r => [r.path, r.body]), [['uninstall', {KeepSites: keep}]]);
  }
});

test('the help view gives the Linux commands and its text can be selected', async () => {
  const panel = await h.sharedPanel();
  const page = await h.newPage();
  await page.goto(panel.url);
  await page.click('.nav [data-view=help]');
  const text = await page.textContent('#v-help');
  for (const line of ['sudo ln -sf "/path/to/wendlor-panel" /usr/local/bin/wendlor', 'sudo systemctl disable --now apache2',
    'wendlor new wordpress blog', 'Wendlor for Ubuntu servers'])
    assert.ok(text.includes(line), 'help lacks: ' + line);
  for (const mac of ['brew services', '/Applications', 'macOS', 'Finder']) assert.ok(!text.includes(mac), 'help has: ' + mac);
  const select = sel => page.$eval(sel, el => getComputedStyle(el).userSelect);
  assert.equal(await select('.help-text'), 'text');
  assert.equal(await select('.nav'), 'none');
  await eventually(async () => assert.equal(await page.textContent('#aboutVer'), '1.0.0'));
});

if (require.main === module) h.run();
