'use strict';
// The PHP view and the logs view, in Chromium against the real panel, its
// real php.ini, the real PHP and Apache, and log files in its root folder.
const fs = require('fs');
const path = require('path');
const h = require('./harness');
const {test, assert, eventually} = h;

const KEYS = ['memory_limit', 'upload_max_filesize', 'post_max_size', 'max_execution_time', 'max_input_time',
  'max_input_vars', 'display_errors', 'error_reporting', 'short_open_tag', 'date.timezone'];

// Runs fn with a panel of its own and a page on it, opened on `view`.
async function withPanel(view, fn, {settings = {timezone: 'UTC'}, token = true} = {}) {
  const panel = await h.startPanel({settings});
  try {
    const page = await h.newPage();
    const reqs = h.recordRequests(page);
    await page.goto(token ? panel.url : panel.base);
    if (token) await page.waitForFunction(() => state !== null);
    await page.click('.nav [data-view=' + view + ']');
    await fn(panel, page, reqs);
    assert.deepEqual(page.errors || [], []);
  } finally {
    await panel.stop();
  }
}

const phpFields = page => page.$$eval('#phpGrid .pfield', fs => fs.map(f => ({
  key: f.querySelector('label').textContent, value: f.querySelector('input').value,
  hint: f.querySelector('small').textContent, spell: f.querySelector('input').getAttribute('spellcheck')})));

// Whether the page fits the window without sideways scrolling.
async function assertFits(page, what) {
  const fit = await page.evaluate(() => ({
    doc: document.documentElement.scrollWidth, win: innerWidth,
    main: document.getElementById('main').scrollWidth - document.getElementById('main').clientWidth,
  }));
  assert.ok(fit.doc <= fit.win && fit.main <= 0, what + ' overflows sideways: ' + JSON.stringify(fit));
}

test('the PHP view shows the real php.ini settings and the loaded modules', async () => {
  await withPanel('php', async (panel, page, reqs) => {
    await eventually(async () => assert.equal(await page.locator('#phpGrid input').count(), 10));
    const api = (await h.panelApi(panel, 'php')).body;
    assert.equal(api.exists, true);
    const fields = await phpFields(page);
    assert.deepEqual(fields.map(f => f.key), KEYS);
    assert.deepEqual(fields.map(f => f.value), KEYS.map(k => api.values[k]));
    assert.equal(fields.find(f => f.key === 'memory_limit').value, '512M');
    assert.equal(fields.find(f => f.key === 'date.timezone').value, 'UTC');
    assert.equal(fields.find(f => f.key === 'short_open_tag').hint, 'Allow <? tags (On/Off)');
    assert.ok(fields.every(f => f.spell === 'false'));
    assert.match(await page.textContent('#phpViewVer'), /^\d+\.\d+\.\d+$/);
    assert.equal(await page.textContent('#phpViewVer'), api.version);
    const mods = await page.$$eval('#extList .ext', es => es.map(e => e.textContent));
    assert.deepEqual(mods, api.loaded);
    assert.ok(mods.includes('core') && mods.includes('date'), mods.join(' '));
    assert.match(await page.textContent('#extNote'), /php-<name>/);
    await assertFits(page, 'php');
    await h.shot(page, 'php-light');
    await page.emulateMedia({colorScheme: 'dark'});
    await h.shot(page, 'php-dark');

    // One at a time: each open runs xdg-open on a thread of its own, so two
    // clicks in a row may reach it in either order.
    await page.click('#v-php >> text=Edit php.ini');
    await eventually(() => assert.equal(panel.opened().length, 1));
    await page.click('#v-php >> text=phpinfo()');
    await eventually(() => assert.equal(panel.opened().length, 2));
    assert.deepEqual(reqs.filter(r => r.path === 'open').map(r => r.body), [{What: 'config:php'}, {What: 'phpinfo'}]);
    assert.equal(panel.opened()[0], path.join(panel.root, 'config/php.ini'));
    assert.match(panel.opened()[1], /^http:\/\/localhost:\d+\/wendlor\/phpinfo\.php$/);
  });
});

test('a save writes php.ini and restarts the running Apache; a refusal keeps the file and the edits', async () => {
  await withPanel('php', async (panel, page, reqs) => {
    const ini = path.join(panel.root, 'config/php.ini');
    await eventually(async () => assert.equal(await page.locator('#phpGrid input').count(), 10));
    await h.panelApi(panel, 'module/apache/start', {});
    await eventually(async () => {
      const st = (await h.panelApi(panel, 'state')).body;
      assert.equal(st.modules.find(m => m.id === 'apache').status, 'running');
    }, 30000);

    await page.fill('#phpGrid input[data-key="memory_limit"]', '384M');
    await page.fill('#phpGrid input[data-key="max_input_vars"]', '');
    await page.fill('#phpGrid input[data-key="date.timezone"]', 'Europe/London');
    await page.click('#savePHPBtn');
    await h.toastIs(page, 'Saved. Apache restarts.');
    const sent = reqs.filter(r => r.path === 'php' && r.method === 'POST');
    assert.equal(sent.length, 1);
    assert.equal(sent[0].body.Action, 'set');
    assert.deepEqual(Object.keys(sent[0].body.Values), KEYS);
    assert.equal(sent[0].body.Values.max_input_vars, '');
    const text = fs.readFileSync(ini, 'utf8');
    assert.match(text, /^memory_limit = 384M$/m);
    assert.match(text, /^max_input_vars = 5000$/m, 'an empty field leaves the setting');
    assert.match(text, /^date\.timezone = "Europe\/London"$/m);
    assert.equal(panel.settingsFile().timezone, 'Europe/London');

    // The activity console tells of the save and the restart.
    await page.click('.nav [data-view=control]');
    const consoleText = () => page.textContent('#console');
    await eventually(async () => assert.match(await consoleText(), /PHP settings saved\./));
    await eventually(async () => assert.match(await consoleText(), /New PHP settings\. Restarting Apache…/));
    await eventually(async () => assert.equal((await consoleText()).match(/Apache is running/g).length, 2), 30000);

    // Shown again, the view reloads what the panel stored.
    await Promise.all([page.waitForResponse(r => new URL(r.url()).pathname === '/api/php'), page.click('.nav [data-view=php]')]);
    await eventually(async () => assert.equal(await page.inputValue('#phpGrid input[data-key="date.timezone"]'), 'Europe/London'));
    assert.equal(await page.inputValue('#phpGrid input[data-key="max_input_vars"]'), '5000');
    const before = fs.readFileSync(ini, 'utf8');
    const refusals = [['display_errors', 'On; x', 'display_errors: that value isn\'t allowed'],
      ['date.timezone', 'Mars/Olympus', '"Mars/Olympus" isn\'t a time zone name (example: Europe/London)']];
    for (const [key, value, want] of refusals) {
      await page.fill('#phpGrid input[data-key="' + key + '"]', value);
      await page.click('#savePHPBtn');
      await h.toastIs(page, want, true);
      assert.equal(await page.inputValue('#phpGrid input[data-key="' + key + '"]'), value, 'the edit stays');
      await page.fill('#phpGrid input[data-key="' + key + '"]', '');
    }
    assert.equal(fs.readFileSync(ini, 'utf8'), before);
  });
});

test('the PHP view explains a php.ini that can\'t be made and shows a refused request', async () => {
  // A folder where php.ini belongs: the panel can't write it, so it isn't there.
  const panel = await h.startPanel({settings: {timezone: 'UTC'}});
  try {
    fs.mkdirSync(path.join(panel.root, 'config/php.ini'), {recursive: true});
    const page = await h.newPage();
    await page.goto(panel.url);
    await page.click('.nav [data-view=php]');
    await eventually(async () => assert.equal(await page.textContent('#phpGrid'), 'php.ini isn\'t there yetInstall PHP, then start Apache once.'));
    assert.equal(await page.textContent('#phpGrid b'), 'php.ini isn\'t there yet');
    assert.equal(await page.locator('#extList .ext').count(), 0);
    await page.click('#savePHPBtn');
    await h.toastIs(page, 'php.ini isn\'t there yet. Start Apache once, or install PHP', true);
  } finally {
    await panel.stop();
  }
});

// An Apache error log with a line of every colour, markup and 200 plain lines.
function writeErrorLog(root) {
  const lines = ['[core:error] AH00124: Request exceeded the limit', '[mpm_prefork:notice] resuming normal operations',
    '[php:warn] PHP Deprecated:  old call', 'PHP Fatal error:  Uncaught Exception', 'a criterion met',
    '<b>bold</b> plain'];
  for (let i = 0; i < 200; i++) lines.push('plain line ' + i);
  fs.writeFileSync(path.join(root, 'logs/apache_error.log'), lines.join('\r\n') + '\r\n');
  return lines;
}

const rows = page => page.$$eval('#logBox .lr', rs => rs.map(r => ({text: r.textContent, cls: r.className})));

test('the logs view shows, colours, filters and follows a log', async () => {
  await withPanel('logs', async (panel, page) => {
    const lines = writeErrorLog(panel.root);
    const file = path.join(panel.root, 'logs/apache_error.log');
    await page.click('#logTabs [data-log=php-error]');
    await page.click('#logTabs [data-log=apache-error]');
    await eventually(async () => assert.equal((await rows(page)).length, lines.length));
    const shown = await rows(page);
    assert.deepEqual(shown.map(r => r.text), lines);
    assert.deepEqual(shown.slice(0, 6).map(r => r.cls), ['lr bad', 'lr warn', 'lr warn', 'lr bad', 'lr bad', 'lr']);
    assert.equal(await page.locator('#logBox b').count(), 0, 'log text never becomes markup');
    assert.equal(await page.textContent('#logTitle'), 'Apache errors');
    const st = fs.statSync(file);
    const hms = d => [d.getHours(), d.getMinutes(), d.getSeconds()].map(n => String(n).padStart(2, '0')).join(':');
    assert.equal(await page.textContent('#logStatus'), file + ' · ' + Math.round(st.size / 1024) + ' KB · ' + hms(st.mtime));
    // Read in one go: the 2-second refresh redraws the box, and a row read
    // after it has left the page has no colour at all.
    const colours = await page.$eval('#logBox', b => ['.lr.bad', '.lr.warn', '.lr:not(.bad):not(.warn)']
      .map(s => b.querySelector(s)).map(el => el && el.isConnected ? getComputedStyle(el).color : ''));
    assert.equal(colours.filter(Boolean).length, 3, 'every kind of row has a colour: ' + colours);
    assert.equal(new Set(colours).size, 3, 'red, yellow and plain rows differ: ' + colours);
    const atEnd = () => page.$eval('#logBox', b => b.scrollHeight - b.scrollTop - b.clientHeight < 2);
    assert.equal(await atEnd(), true, 'a new tab starts at the end');
    await assertFits(page, 'logs');
    await h.shot(page, 'logs-light');

    await page.$eval('#logBox', b => { b.scrollTop = 0; });
    await h.shot(page, 'logs-colours-light');

    // Filtering is case-insensitive and marks the first match as written in the line.
    await page.fill('#logFilter', 'DEPRECATED');
    await eventually(async () => assert.deepEqual((await rows(page)).map(r => r.text), ['[php:warn] PHP Deprecated:  old call']));
    assert.deepEqual(await page.$$eval('#logBox mark', ms => ms.map(m => m.textContent)), ['Deprecated']);
    await h.shot(page, 'logs-filter-light');
    await page.fill('#logFilter', '[mpm_');
    await eventually(async () => assert.equal((await rows(page)).length, 1));
    await page.fill('#logFilter', 'no such text');
    await eventually(async () => assert.equal(await page.textContent('#logBox'), 'Nothing here.'));
    await page.fill('#logFilter', '');
    await eventually(async () => assert.equal((await rows(page)).length, lines.length));

    // New lines arrive with the 2-second refresh; the box follows only from its end.
    fs.appendFileSync(file, 'appended while watching\n');
    await eventually(async () => assert.equal((await rows(page)).pop().text, 'appended while watching'));
    assert.equal(await atEnd(), true);
    await page.$eval('#logBox', b => { b.scrollTop = 0; });
    fs.appendFileSync(file, 'appended while reading\n');
    await eventually(async () => assert.equal((await rows(page)).pop().text, 'appended while reading'));
    assert.equal(await page.$eval('#logBox', b => b.scrollTop), 0);

    // Another tab: a log that isn't there yet, then the panel's own.
    await page.click('#logTabs [data-log=mysql-error]');
    await eventually(async () => assert.equal(await page.textContent('#logStatus'), 'not created yet'));
    assert.equal(await page.textContent('#logTitle'), 'MySQL');
    assert.equal(await page.textContent('#logBox'), 'This log is created when the server first writes to it.');
    assert.deepEqual(await page.$$eval('#logTabs .on', ts => ts.map(t => t.dataset.log)), ['mysql-error']);
    await page.click('#logTabs [data-log=panel]');
    await eventually(async () => assert.ok((await rows(page)).some(r => r.text.includes('Wendlor Panel'))));
    assert.equal(await page.textContent('#logTitle'), 'Wendlor Panel');
    await page.emulateMedia({colorScheme: 'dark'});
    await h.shot(page, 'logs-dark');
  });
});

test('the logs view opens and empties the selected log', async () => {
  await withPanel('logs', async (panel, page, reqs) => {
    const lines = writeErrorLog(panel.root);
    const file = path.join(panel.root, 'logs/apache_error.log');
    await eventually(async () => assert.equal((await rows(page)).length, lines.length));
    await page.click('#logOpenBtn');
    await eventually(() => assert.deepEqual(panel.opened(), [file]));

    let asked = '';
    page.once('dialog', d => { asked = d.message(); d.dismiss(); });
    await page.click('#logClearBtn');
    await eventually(() => assert.equal(asked, 'Empty this log file?'));
    assert.equal(fs.statSync(file).size > 0, true, 'kept when not confirmed');
    page.once('dialog', d => d.accept());
    await page.click('#logClearBtn');
    await eventually(() => assert.equal(fs.statSync(file).size, 0));
    await eventually(async () => assert.deepEqual((await rows(page)).map(r => r.text), ['']));
    assert.match(await page.textContent('#logStatus'), / · 0 B · \d\d:\d\d:\d\d$/);

    // A log that isn't there can't be emptied.
    await page.click('#logTabs [data-log=mysql-error]');
    await eventually(async () => assert.equal(await page.textContent('#logStatus'), 'not created yet'));
    page.once('dialog', d => d.accept());
    await page.click('#logClearBtn');
    await h.toastIs(page, 'truncate ' + path.join(panel.root, 'logs/mysql_error.log') + ': no such file or directory', true);
    assert.equal(fs.existsSync(path.join(panel.root, 'logs/mysql_error.log')), false);
    assert.deepEqual(reqs.filter(r => r.path === 'log' && r.method === 'POST').map(r => r.body),
      [{Action: 'clear', Name: 'apache-error'}, {Action: 'clear', Name: 'mysql-error'}]);
  });
});

if (require.main === module) h.run();
