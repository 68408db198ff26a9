'use strict';
// The Databases view and the DB Studio card, in Chromium against the real
// panel with a real MariaDB started through it. Names and values from the
// database hold markup, which must arrive as text.
const fs = require('fs');
const path = require('path');
const h = require('./harness');
const {test, assert, eventually} = h;

const HOSTILE = '<img src=x onerror="window.pwned=1">';

// One panel with MariaDB running for the tests of this file.
let dbPanel = null;
async function mariaPanel() {
  if (dbPanel) return dbPanel;
  const panel = await h.startPanel({settings: {backupKeep: 7}});
  await h.panelApi(panel, 'module/mysql/start', {});
  await eventually(async () => {
    const st = (await h.panelApi(panel, 'state')).body;
    assert.equal(st.modules.find(m => m.id === 'mysql').status, 'running');
  }, 240000);  // no less than the panel allows a first start
  const sql = s => h.panelApi(panel, 'studio', {DB: '', SQL: s});
  const r = await sql(
    'CREATE DATABASE shop; CREATE TABLE shop.items (id INT PRIMARY KEY, name VARCHAR(300), note TEXT);' +
    'CREATE TABLE shop.`' + HOSTILE + '` (`' + HOSTILE + '` INT);' +
    'INSERT INTO shop.`' + HOSTILE + '` VALUES (1);' +
    'INSERT INTO shop.items WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<120) ' +
    "SELECT i, CONCAT('item ', i), IF(i=1, NULL, IF(i=2, '', IF(i=3, REPEAT('x', 350), '" + HOSTILE + "'))) FROM n;" +
    'CREATE DATABASE `' + HOSTILE + '`;');
  assert.equal(r.body.error, undefined, JSON.stringify(r.body));
  dbPanel = panel;
  return panel;
}

async function dbPage(panel) {
  const page = await h.newPage();
  const reqs = h.recordRequests(page);
  page.dialogs = [];
  page.answers = [];
  page.on('dialog', d => {
    page.dialogs.push(d.message());
    const a = page.answers.shift();
    return a === null || a === undefined ? d.dismiss() : d.accept(a);
  });
  await page.goto(panel.url);
  await page.waitForFunction(() => state !== null);
  await page.click('.nav [data-view=db]');
  await eventually(async () => assert.ok(await page.locator('#dbList .dbrow').count() > 0));
  return {page, reqs};
}

const toastIs = h.toastIs;

const rowTexts = page => page.$$eval('#dbList .dbrow', rs => rs.map(r => [r.querySelector('.dbname').textContent,
  r.querySelector('.dbinfo').textContent]));

test('the list: sizes, counts, site tags, no databases, and a failing server', async () => {
  const panel = await h.sharedPanel();
  const page = await h.newPage();
  let answer = {status: 200, json: [
    {name: 'a', tables: 1, size: 1023, site: 'blog'}, {name: 'b', tables: 0, size: 1536}, {name: 'c', tables: 2, size: 1048576}]};
  let stateHeld = true;
  await page.route(u => new URL(u).pathname === '/api/state', async route => {
    while (stateHeld) await h.sleep(50);
    return route.continue();
  });
  await page.route(u => new URL(u).pathname === '/api/db', route => route.fulfill(answer));
  await page.route(u => new URL(u).pathname === '/api/db/users', route => route.fulfill({json: ['bob', 'root']}));
  await page.goto(panel.url);
  await page.evaluate(() => show('db'));
  assert.match(await page.textContent('#dbHeadLine'), /127\.0\.0\.1:3306\b/, 'before the first state');
  await eventually(async () => assert.deepEqual(await rowTexts(page), [
    ['asite blog', '1 table · 1023 B'], ['b', '0 tables · 2 KB'], ['c', '2 tables · 1.0 MB']]));
  assert.equal(await page.textContent('#dbUsers'), 'Users: bob, root');
  assert.deepEqual(await page.$$eval('#dbUserDB option', os => os.map(o => [o.value, o.textContent])),
    [['*', 'All databases'], ['a', 'a'], ['b', 'b'], ['c', 'c']]);
  assert.deepEqual(await page.$$eval('#dbList .dbrow:first-child button', bs => bs.map(b => b.textContent || b.title)),
    ['Browse', 'Back up', 'Import .sql', 'Delete']);
  stateHeld = false;
  await eventually(async () => assert.match(await page.textContent('#dbHeadLine'), new RegExp(':' + panel.conf.mysqlPort + '\\b')));

  answer = {status: 200, json: []};
  await page.evaluate(() => loadDB());
  await eventually(async () => assert.equal(await page.textContent('#dbList'), 'No databases yetClick New database, or create a WordPress site.'));
  answer = {status: 400, json: {error: 'Start MySQL first.'}};
  await page.evaluate(() => loadDB());
  await eventually(async () => assert.equal(await page.textContent('#dbList'), "Databases aren't availableStart MySQL first."));
  assert.deepEqual(page.errors || [], []);
});

test('actions on real databases: create, back up, delete with a typed name, users, imports', async () => {
  const panel = await mariaPanel();
  const {page, reqs} = await dbPage(panel);
  const names = async () => (await rowTexts(page)).map(r => r[0]);
  assert.deepEqual(await names(), [HOSTILE, 'shop']);
  assert.equal(await page.evaluate(() => window.pwned), undefined);

  page.answers.push('  made_here ');
  await page.click('#dbNewBtn');
  await toastIs(page, 'Created.');
  await eventually(async () => assert.deepEqual(await names(), [HOSTILE, 'made_here', 'shop']));
  page.answers.push('bad-name');
  await page.click('#dbNewBtn');
  await toastIs(page, 'database names can use letters, numbers and _ only', true);

  const row = name => page.locator('#dbList .dbrow', {has: page.locator('.dbname b', {hasText: new RegExp('^' + name + '$')})});
  await row('shop').locator('button', {hasText: 'Back up'}).click();
  const saved = await toastIs(page, /^Saved shop-\d{8}-\d{6}\.sql$/);
  assert.ok(fs.existsSync(path.join(panel.root, 'backups/databases', saved.slice(6))));

  // Deleting needs the exact name; a different case or a cancel does nothing.
  page.answers.push('MADE_HERE');
  await row('made_here').locator('button[title=Delete]').click();
  page.answers.push(null);
  await row('made_here').locator('button[title=Delete]').click();
  assert.deepEqual(page.dialogs.slice(-2), Array(2).fill('Type the name to delete the database "made_here".\nA backup is saved first.'));
  assert.equal(reqs.filter(r => r.body && r.body.Action === 'drop').length, 0);
  page.answers.push('made_here');
  await row('made_here').locator('button[title=Delete]').click();
  await toastIs(page, 'Deleted.');
  await eventually(async () => assert.deepEqual(await names(), [HOSTILE, 'shop']));

  await page.fill('#dbUserName', ' carol ');
  await page.fill('#dbUserPass', 'pw12345');
  await page.selectOption('#dbUserDB', 'shop');
  await page.click('#dbAddUserBtn');
  await toastIs(page, 'User added.');
  assert.deepEqual(reqs.filter(r => r.body && r.body.Action === 'user').pop().body,
    {Action: 'user', User: 'carol', Password: 'pw12345', Name: 'shop'});
  assert.equal(await page.inputValue('#dbUserName'), ' carol ');
  assert.equal(await page.inputValue('#dbUserPass'), '');
  await eventually(async () => assert.equal(await page.textContent('#dbUsers'), 'Users: carol, root'));

  // Imports upload the chosen file as the raw body.
  const good = path.join(panel.t, 'ok.sql'), bad = path.join(panel.t, 'bad.sql');
  fs.writeFileSync(good, 'CREATE TABLE imported (x INT);\n');
  fs.writeFileSync(bad, 'SELECT 1;\nNOT SQL;\n');
  // A backup made of another database creates and selects that one: refused.
  const other = path.join(panel.t, 'other.sql');
  fs.writeFileSync(other, 'CREATE DATABASE /*!32312 IF NOT EXISTS*/ `elsewhere`;\nUSE `elsewhere`;\nCREATE TABLE t (x INT);\n');
  for (const [file, want, isBad] of [[good, 'Imported.', false], [bad, /^import failed: .*ERROR 1064/s, true],
    [other, 'import failed: this file restores the database elsewhere, not shop (line 1 names it); the import stopped before that statement. Import it into elsewhere, or remove the lines that name elsewhere from it.', true]]) {
    const chooser = page.waitForEvent('filechooser');
    await row('shop').locator('button', {hasText: 'Import .sql'}).click();
    await (await chooser).setFiles(file);
    await toastIs(page, want, isBad);
  }
  const tables = (await h.panelApi(panel, 'studio?db=shop')).body.map(t => t.name);
  assert.ok(tables.includes('imported'), tables.join(' '));
  assert.ok(!(await h.panelApi(panel, 'db')).body.some(d => d.name === 'elsewhere'), 'the other database was never made');

  await page.click('#dbBackupAllBtn');
  await toastIs(page, 'All databases backed up.');
  assert.deepEqual(page.errors || [], []);
});

test('the studio and the list follow console runs, imports and a deleted database', async () => {
  const panel = await mariaPanel();
  assert.equal((await h.panelApi(panel, 'db', {Action: 'create', Name: 'fresh'})).status, 200);
  const {page} = await dbPage(panel);
  const freshRow = () => page.locator('#dbList .dbrow', {has: page.locator('.dbname b', {hasText: /^fresh$/})});
  await eventually(async () => assert.equal(await freshRow().locator('.dbinfo').textContent(), '0 tables · 0 B'));
  await freshRow().locator('button', {hasText: 'Browse'}).click();
  await eventually(async () => assert.equal(await page.textContent('#studioTables'), 'No tables.'));

  const run = async sql => {
    await page.click('#studioTabs button:has-text("SQL")');
    await page.fill('#studioQuery', sql);
    await page.click('#studioRun');
    await eventually(async () => assert.doesNotMatch(await page.textContent('#studioResult'), /Running…/));
    await page.click('#studioTabs button:has-text("Browse")');
  };
  await run('CREATE TABLE notes (id INT PRIMARY KEY, body TEXT); INSERT INTO notes VALUES (1, "first")');
  await eventually(async () => assert.deepEqual(await page.$$eval('#studioTables button span', bs => bs.map(b => b.textContent)), ['notes']));
  await eventually(async () => assert.match(await freshRow().locator('.dbinfo').textContent(), /^1 table · /));
  assert.equal(await page.textContent('#studioGrid'), 'Pick a table.');

  // The open table's rows follow the console; once dropped, it is no longer shown.
  await page.click('#studioTables button:has-text("notes")');
  await eventually(async () => assert.equal(await page.textContent('#studioInfo'), 'rows 1–1 of 1'));
  await run('INSERT INTO notes VALUES (2, "second")');
  await eventually(async () => assert.equal(await page.textContent('#studioInfo'), 'rows 1–2 of 2'));
  assert.equal(await page.getAttribute('#studioTables button[data-table=notes]', 'class'), 'on');
  await run('DROP TABLE notes');
  await eventually(async () => assert.equal(await page.textContent('#studioTables'), 'No tables.'));
  assert.equal(await page.textContent('#studioGrid'), 'Pick a table.');
  assert.equal(await page.textContent('#studioTable'), '');
  await eventually(async () => assert.equal(await freshRow().locator('.dbinfo').textContent(), '0 tables · 0 B'));

  // An import into the open database reaches the studio too.
  const file = path.join(panel.t, 'fresh.sql');
  fs.writeFileSync(file, 'CREATE TABLE loaded (x INT);\nINSERT INTO loaded VALUES (1);\n');
  const chooser = page.waitForEvent('filechooser');
  await freshRow().locator('button', {hasText: 'Import .sql'}).click();
  await (await chooser).setFiles(file);
  await toastIs(page, 'Imported.');
  await eventually(async () => assert.deepEqual(await page.$$eval('#studioTables button span', bs => bs.map(b => b.textContent)), ['loaded']));

  // Deleting the open database closes the studio.
  page.answers.push('fresh');
  await freshRow().locator('button[title=Delete]').click();
  await toastIs(page, 'Deleted.');
  assert.equal(await page.isVisible('#studioCard'), false);
  assert.deepEqual(page.errors || [], []);
});

test('DB Studio pages, sorts and shows values as text; the console keeps every set', async () => {
  const panel = await mariaPanel();
  const {page} = await dbPage(panel);
  const row = page.locator('#dbList .dbrow', {has: page.locator('.dbname b', {hasText: /^shop$/})});
  await row.locator('button', {hasText: 'Browse'}).click();
  assert.equal(await page.textContent('#studioTitle'), 'DB Studio · shop');
  await eventually(async () => assert.deepEqual(await page.$$eval('#studioTables button', bs => bs.map(b => b.textContent)),
    [HOSTILE + '~1', 'imported~0', 'items~120']));
  // The first table is shown at once: its markup name and column as text.
  await eventually(async () => assert.equal(await page.textContent('#studioInfo'), 'rows 1–1 of 1'));
  assert.equal(await page.textContent('#studioTable'), HOSTILE);
  assert.deepEqual(await page.$$eval('#studioGrid th', ts => ts.map(t => t.textContent)), [HOSTILE]);

  await page.click('#studioTables button:has-text("items")');
  await eventually(async () => assert.equal(await page.textContent('#studioInfo'), 'rows 1–50 of 120'));
  assert.deepEqual(await page.$$eval('#studioGrid th', ts => ts.map(t => [t.textContent, t.title])),
    [['id 🔑', 'int(11)'], ['name', 'varchar(300)'], ['note', 'text']]);
  const cells = await page.$$eval('#studioGrid tbody tr', rs => rs.slice(0, 4).map(r => {
    const td = r.children[2];
    return [td.textContent, td.title, !!td.querySelector('.null')];
  }));
  assert.deepEqual(cells, [['NULL', '', true], ['', '', false], ['x'.repeat(200) + '…', 'x'.repeat(300) + '…', false],
    [HOSTILE, '', false]]);
  assert.equal(await page.isDisabled('#studioPrev'), true);
  // Pages asked for in quick turns may be answered out of order: the one
  // asked for last stays on screen when an earlier answer comes late.
  const secondPage = u => new URL(u).pathname === '/api/studio/rows' && new URL(u).searchParams.get('page') === '1';
  let release;
  const held = new Promise(r => { release = r; });
  await page.route(secondPage, async route => { await held; await route.continue(); });
  await page.click('#studioNext');
  await page.click('#studioNext');
  await eventually(async () => assert.equal(await page.textContent('#studioInfo'), 'rows 101–120 of 120'));
  const late = page.waitForEvent('requestfinished', r => secondPage(r.url()));
  release();
  await late;
  await page.evaluate(() => new Promise(r => setTimeout(r, 0)));
  assert.equal(await page.textContent('#studioInfo'), 'rows 101–120 of 120', 'after the late answer');
  assert.equal(await page.textContent('#studioGrid tbody tr:first-child td'), '101');
  assert.equal(await page.isDisabled('#studioNext'), true);
  await page.click('#studioGrid th:has-text("id")');
  await eventually(async () => assert.equal(await page.textContent('#studioInfo'), 'rows 1–50 of 120'));
  assert.equal(await page.textContent('#studioGrid th >> nth=0'), 'id 🔑 ↑');
  await page.click('#studioGrid th:has-text("id")');
  await eventually(async () => assert.equal(await page.textContent('#studioGrid tbody tr:first-child td'), '120'));
  assert.equal(await page.textContent('#studioGrid th >> nth=0'), 'id 🔑 ↓');
  await page.click('#studioTables button:has-text("imported")');
  await eventually(async () => assert.equal(await page.textContent('#studioInfo'), 'rows 0–0 of 0'));
  assert.equal(await page.textContent('#studioGrid tbody'), 'No rows.');

  // The SQL tab starts from the open table; Ctrl+Enter runs.
  await page.click('#studioTabs button:has-text("SQL")');
  assert.equal(await page.inputValue('#studioQuery'), 'SELECT * FROM `imported` LIMIT 20;');
  await page.fill('#studioQuery', 'SELECT id, note FROM items WHERE id < 3 ORDER BY id; SELECT * FROM nope; SELECT 1');
  await page.press('#studioQuery', 'Control+Enter');
  await eventually(async () => assert.equal(await page.locator('#studioResult .setcard').count(), 1));
  assert.deepEqual(await page.$$eval('#studioResult .setcard td', ts => ts.map(t => t.textContent)), ['1', 'NULL', '2', '']);
  assert.equal(await page.textContent('#studioResult .setcount'), '2 rows');
  assert.equal(await page.textContent('#studioResult .sqlerr'), "ERROR 1146 (42S02) at line 1: Table 'shop.nope' doesn't exist");

  const runs = [
    ['SELECT 1 UNION SELECT 2 FROM DUAL WHERE 0', ['1 row'], ''],
    ['SELECT seq FROM seq_1_to_1500', ['1000+ (only the first 1,000 shown) rows'], ''],
    ['UPDATE items SET name = name WHERE id = 0', [], /^Done in \d+ ms\.$/],
    ['SELECT 1 FROM DUAL WHERE 0', ['0 rows'], ''],
  ];
  for (const [q, counts, note] of runs) {
    await page.fill('#studioQuery', q);
    await page.click('#studioRun');
    await eventually(async () => assert.deepEqual(await page.$$eval('#studioResult .setcount', cs => cs.map(c => c.textContent)), counts));
    if (note) await eventually(async () => assert.match(await page.textContent('#studioResult'), note));
  }
  assert.equal(await page.textContent('#studioResult .empty'), 'No rows.', 'a set without columns');
  await page.fill('#studioQuery', '   ');
  await page.click('#studioRun');
  assert.equal(await page.textContent('#studioResult .setcount'), '0 rows', 'blank text runs nothing');
  await h.shot(page, 'db-studio');
  await page.click('#studioClose');
  assert.equal(await page.isVisible('#studioCard'), false);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  await h.shot(page, 'db');
  assert.deepEqual(page.errors || [], []);
  await dbPanel.stop();
  dbPanel = null;
});
