'use strict';
// The PostgreSQL manager page in Chromium, against the real panel running as
// the unprivileged test user (PostgreSQL refuses root) with a real PostgreSQL.
const fs = require('fs');
const path = require('path');
const {execFileSync} = require('child_process');
const h = require('./harness');
const {test, skip, assert, eventually} = h;

// One panel with PostgreSQL running, started by the first test that needs it.
let pg = null;
async function pgPanel() {
  if (!pg) {
    pg = {};
    const bins = fs.existsSync('/usr/lib/postgresql') ? fs.readdirSync('/usr/lib/postgresql') : [];
    if (!bins.length) pg.error = 'PostgreSQL is not installed';
    else {
      const user = execFileSync('bash', [path.resolve(__dirname, '../../scripts/test-user.sh')], {timeout: h.STEP_MS}).toString().trim();
      const panel = await h.startPanel({user});
      h.atEnd(() => panel.stop());
      await h.panelApi(panel, 'module/postgres/start', {});
      await eventually(async () => assert.equal((await h.panelApi(panel, 'pg/server')).status, 200), 60000)
        .catch(() => { pg.error = 'PostgreSQL did not start'; });
      pg.panel = panel;
    }
  }
  if (pg.error) skip(pg.error);
  return pg.panel;
}

const sql = (panel, db, text) => h.panelApi(panel, 'pg/sql', {DB: db, SQL: text}).then(r => {
  assert.equal(r.body.error, undefined, text);
  return r.body;
});

// Answers the page's prompts and confirms from a queue: a text accepts a
// prompt with it, true accepts a confirm, false or an empty queue cancels.
function dialogs(page) {
  const d = {seen: [], replies: []};
  page.on('dialog', async dlg => {
    d.seen.push(dlg.message());
    const r = d.replies.shift();
    if (r === undefined || r === false) await dlg.dismiss();
    else await dlg.accept(typeof r === 'string' ? r : undefined);
  });
  return d;
}

async function openManager(panel, hash = '') {
  const page = await h.newPage();
  const d = dialogs(page);
  const reqs = h.recordRequests(page);
  await page.goto(panel.origin + '/pg/?t=' + panel.token + hash);
  return {page, d, reqs};
}

const gridRows = page => page.$$eval('main table.grid tbody tr', trs => trs.map(tr =>
  [...tr.cells].filter(td => !td.classList.contains('acts')).map(td => td.textContent)));
const toastIs = h.toastIs;
// Runs an action after which the page draws the rows again, and waits for the
// new grid: a click on the old one while it is replaced would be lost.
async function redrawn(page, action) {
  await page.$eval('main table.grid', t => { t.dataset.stale = '1'; });
  await action();
  await page.waitForSelector('main table.grid:not([data-stale])');
}
const posts = (reqs, p) => reqs.filter(r => r.method === 'POST' && r.path === p);

test('pg: the manager needs the token and says when PostgreSQL is not running', async () => {
  const panel = await h.sharedPanel();
  const res = await fetch(panel.origin + '/pg/', {signal: AbortSignal.timeout(h.STEP_MS)});
  assert.equal(res.status, 403);
  assert.match(await res.text(), /Open PostgreSQL Manager from Wendlor Panel \(the Manager button on PostgreSQL\)\./);
  const {page} = await openManager(panel);
  assert.equal(await page.title(), 'PostgreSQL Manager · Wendlor Panel');
  await page.waitForSelector('text=Can\'t reach PostgreSQL');
  assert.equal(await page.textContent('#state'), 'Not connected');
  assert.match(await page.textContent('main'), /Start PostgreSQL on the Wendlor Panel Control panel, then try again\./);
  assert.match(await page.textContent('#side'), /No databases/);
  await Promise.all([page.waitForNavigation(), page.click('#retry')]);
  await page.waitForSelector('text=Can\'t reach PostgreSQL');
});

test('pg: the panel opens the manager through its page file, never with the token', async () => {
  const panel = await pgPanel();
  const before = panel.opened().length;
  assert.equal((await h.panelApi(panel, 'open', {What: 'admin:postgres'})).status, 200);
  const address = await eventually(() => {
    const l = panel.opened();
    assert.equal(l.length, before + 1, 'the opener was started for the manager');
    return l[before];
  }, 20000);
  assert.equal(address, 'file://' + encodeURI(panel.root) + '/open-postgres-manager.html');
  const page = await h.newPage();
  await page.goto(address);
  await page.waitForURL(panel.origin + '/pg/?t=' + panel.token, {timeout: 20000}).catch(() => {
    throw new Error('the page file never forwarded to the manager; at ' + page.url());
  });
  await eventually(async () => assert.equal(await page.textContent('#state'), 'Running on port ' + panel.conf.pgPort,
    'the forwarded manager reaches PostgreSQL'), 20000);
  await page.reload();
  await eventually(async () => assert.equal(await page.textContent('#state'), 'Running on port ' + panel.conf.pgPort,
    'the reloaded manager reaches PostgreSQL'), 20000);

  const bare = await h.newPage();
  const res = await bare.goto(panel.origin + '/pg/');
  assert.equal(res.status(), 403);
  assert.equal(await res.text(), 'Open PostgreSQL Manager from Wendlor Panel (the Manager button on PostgreSQL).\n');
});

test('pg: create a database and a table from the form, then add, edit, copy and find rows', async () => {
  const panel = await pgPanel();
  const {page, d, reqs} = await openManager(panel);
  await eventually(async () => assert.equal(await page.textContent('#state'), 'Running on port ' + panel.conf.pgPort));
  // postgres itself can be neither renamed nor deleted.
  assert.deepEqual(await page.$$eval('tr[data-db=postgres] button', bs => bs.map(b => b.textContent)), ['Back up']);

  await page.fill('input[name=name]', 'shop');
  await page.click('button:text-is("Create")');
  await toastIs(page, 'Database shop created.');
  await page.waitForFunction(() => location.hash === '#/shop');
  assert.deepEqual(posts(reqs, 'pg/db').map(r => r.body), [{Action: 'create', Name: 'shop', Owner: ''}]);
  await page.waitForSelector('text=No tables in shop yet.');

  await page.click('.tabs >> text=New table');
  await page.click('text=+ Column');
  const last = 'main tbody tr:last-child';
  await page.fill(last + ' .nm', 'price');
  await page.fill(last + ' .ty', 'numeric(10,2)');
  await page.fill(last + ' .df', '0');
  await page.uncheck(last + ' .nl');
  await page.click('text=+ Column'); // a row without a name is left out
  await page.click('text=Create table');
  await toastIs(page, 'Give the table a name.', true);
  await page.fill('input[name=table]', 'products');
  await page.click('text=Show SQL');
  assert.equal(await page.textContent('main pre'), [
    'CREATE TABLE "public"."products" (',
    '  "id" bigint GENERATED ALWAYS AS IDENTITY,',
    '  "name" text NOT NULL,',
    '  "created_at" timestamptz NOT NULL DEFAULT now(),',
    '  "price" numeric(10,2) NOT NULL DEFAULT 0,',
    '  PRIMARY KEY ("id")',
    ');'].join('\n'));
  await page.click('text=Create table');
  await toastIs(page, 'Table products created.');
  await page.waitForFunction(() => location.hash === '#/shop/public/products/structure');
  await page.waitForSelector('text=Indexes');
  // The primary key's index can't be dropped.
  const indexes = 'main .card:has(h3:has-text("Indexes"))';
  assert.match(await page.textContent(indexes), /products_pkey.*primary/);
  assert.equal(await page.$$eval(indexes + ' button.danger', bs => bs.length), 0);
  assert.equal(await page.$$eval('main .card:has(h3:has-text("Columns")) button.danger', bs => bs.length), 4);
  assert.match(await page.textContent('#side'), /products/);

  // Insert from the Insert tab: identity and defaults start ticked.
  await page.click('.tabs >> text=Insert');
  await page.waitForSelector('#rowdlg[open]');
  assert.equal(await page.textContent('#rowdlg h2'), 'Insert a row');
  const opts = await page.$$eval('#rowdlg .field', fs => fs.map(f => f.querySelector('.opts').textContent.trim() +
    (f.querySelector('.opts input') ? ':' + [...f.querySelectorAll('.opts input')].map(i => i.checked).join() : '')));
  assert.deepEqual(opts, ['Default  (automatic):true', '', 'Default now():true', 'Default 0:true']);
  const field = n => '#rowdlg .field:nth-child(' + n + ') :is(input[type=text], textarea)';
  await page.fill(field(2), 'Lamp');
  await page.fill(field(4), '12.50');
  await page.click('#rowdlg button:text-is("Insert")');
  await toastIs(page, 'Row inserted.');
  await page.waitForFunction(() => location.hash === '#/shop/public/products');
  await page.waitForSelector('text=1 row');
  const row = (await gridRows(page))[0];
  assert.deepEqual([row[0], row[1], row[3]], ['1', 'Lamp', '12.50']);

  // Edit: only the changed column travels; saving nothing changed says so.
  await page.click('button[title=Edit]');
  assert.equal(await page.textContent('#rowdlg h2'), 'Edit row');
  await page.fill(field(2), 'Desk lamp');
  await redrawn(page, async () => {
    await page.click('#rowdlg button:text-is("Save")');
    await toastIs(page, 'Row saved.');
  });
  await page.click('button[title=Edit]');
  await redrawn(page, async () => {
    await page.click('#rowdlg button:text-is("Save")');
    await toastIs(page, 'Nothing changed.');
  });
  assert.deepEqual(posts(reqs, 'pg/row').slice(-2).map(r => [r.body.Action, r.body.Key, r.body.Values]),
    [['update', {id: '1'}, {name: 'Desk lamp'}], ['update', {id: '1'}, {}]]);

  // A copy leaves the key empty and takes a new one.
  await page.click('button[title="Copy as new row"]');
  assert.equal(await page.inputValue(field(1)), '');
  assert.equal(await page.inputValue(field(2)), 'Desk lamp');
  await page.click('#rowdlg button:text-is("Insert")');
  await toastIs(page, 'Row inserted.');
  await page.waitForSelector('text=2 rows');

  await sql(panel, 'shop', "INSERT INTO products (name, price) VALUES ('Chair', 40), ('Table', 99)");
  await page.click('button[title=Refresh]');
  await page.waitForSelector('text=4 rows');
  // Sorting: the first click ascends, the second descends.
  await page.click('main th >> text=name');
  await eventually(async () => assert.deepEqual((await gridRows(page)).map(r => r[1]), ['Chair', 'Desk lamp', 'Desk lamp', 'Table']));
  assert.match(await page.textContent('main thead'), /name.*↑/);
  await page.click('main th >> text=name');
  await eventually(async () => assert.deepEqual((await gridRows(page)).map(r => r[1]), ['Table', 'Desk lamp', 'Desk lamp', 'Chair']));

  await page.fill('main input[type=search]', 'chair');
  await page.waitForSelector('text=1 row found');
  assert.deepEqual((await gridRows(page)).map(r => r[1]), ['Chair']);
  await page.fill('main input[type=search]', 'nothing like it');
  await page.waitForSelector('text=Nothing matches.');
  assert.equal(await page.textContent('main .row .muted'), '0 rows found');

  // Structure: a column added by prompts, then one Drop asks once and sends one statement.
  await page.click('.tabs >> text=Structure');
  d.replies.push('note', 'text');
  await page.click('text=+ Add column');
  await toastIs(page, 'Column note added.');
  await page.waitForSelector('main td >> text=note');
  const before = posts(reqs, 'pg/sql').length;
  d.seen.length = 0;
  d.replies.push(true);
  await page.click('main tr:has(td:text-is("note")) >> text=Drop');
  await toastIs(page, 'Column dropped.');
  assert.deepEqual(d.seen, ['Drop column note and its data?']);
  assert.deepEqual(posts(reqs, 'pg/sql').slice(before).map(r => r.body.SQL),
    ['ALTER TABLE "public"."products" DROP COLUMN "note"']);
  assert.deepEqual(page.errors || [], []);
});

test('pg: export a table as CSV, and names from the database stay text', async () => {
  const panel = await pgPanel();
  await sql(panel, 'postgres', 'CREATE DATABASE shop2');
  await sql(panel, 'shop2', 'CREATE TABLE items (id int PRIMARY KEY, label text); INSERT INTO items VALUES (1, \'a,b\'), (2, \'plain\')');
  const {page} = await openManager(panel, '#/shop2/public/items/export');
  await page.waitForSelector('text=One table');
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('main button >> text=.csv')]);
  const csv = fs.readFileSync(await download.path(), 'utf8');
  assert.match(csv, /^id,label\r?\n1,"a,b"\r?\n2,plain\r?\n$/);

  // A table named as markup, made from the database's console tab.
  const evil = '<img src=x onerror="window.pwned=1">';
  await page.goto(panel.origin + '/pg/?t=' + panel.token + '#/shop2/~sql');
  await page.fill('textarea.sql', 'CREATE TABLE "' + evil.replace(/"/g, '""') + '" (id int)');
  await page.press('textarea.sql', 'Control+Enter');
  await page.waitForSelector('text=Statement 1: done (no rows to show)');
  await eventually(async () => assert.match(await page.textContent('#side .tree'), /<img src=x onerror="window.pwned=1">/));
  await page.click('#side .tree a:has-text("<img")');
  await page.waitForSelector('text=No rows yet.');
  assert.equal(await page.textContent('.crumbs span'), evil);
  assert.equal(await page.evaluate(() => window.pwned), undefined);
  assert.equal(await page.$$eval('img', is => is.length), 0);

  // The console keeps a history, newest first and without repeats.
  await page.click('.tabs >> text=SQL');
  await page.waitForSelector('text=Statement 1: 0 rows');
  assert.equal(await page.inputValue('textarea.sql'), 'SELECT * FROM "public"."' + evil.replace(/"/g, '""') + '" LIMIT 100;');
  await page.goto(panel.origin + '/pg/?t=' + panel.token + '#/~sql');
  await page.fill('textarea.sql', 'select 1 as one');
  await page.click('button:text-is("Run")');
  await page.waitForSelector('text=Statement 1: 1 row');
  const hist = await page.$$eval('main select.hist option', os => os.map(o => o.textContent));
  assert.deepEqual(hist.slice(0, 2), ['History…', 'select 1 as one']);
});

test('pg: a table without a primary key finds its rows by position', async () => {
  const panel = await pgPanel();
  await sql(panel, 'postgres', 'CREATE DATABASE loose');
  await sql(panel, 'loose', "CREATE TABLE bag (a int, b text); INSERT INTO bag VALUES (1, 'one'), (2, 'two')");
  const {page, d, reqs} = await openManager(panel, '#/loose/public/bag');
  await page.waitForSelector('text=2 rows · no primary key: rows are found by their position (ctid)');
  d.replies.push(true);
  await page.click('main tbody tr:first-child button[title=Delete]');
  await toastIs(page, 'Row deleted.');
  await page.waitForSelector('text=1 row ·');
  const del = posts(reqs, 'pg/row')[0].body;
  assert.deepEqual(Object.keys(del.Key), ['ctid']);
  assert.equal(d.seen[0], 'Delete this row?');
});

test('pg: users are added, given passwords and deleted', async () => {
  const panel = await pgPanel();
  const {page, d, reqs} = await openManager(panel, '#/~roles');
  await page.waitForSelector('tr[data-role=postgres]');
  assert.deepEqual(await page.$$eval('tr[data-role=postgres] button', bs => bs.map(b => b.textContent)), ['Password']);
  await page.fill('input[placeholder="User name"]', 'app_user');
  await page.fill('input[placeholder="Password (optional)"]', 'secret');
  await page.selectOption('main form select', 'postgres');
  await page.check('text=Can create databases');
  await page.click('text=Add user');
  await toastIs(page, 'User added.');
  assert.deepEqual(posts(reqs, 'pg/role')[0].body, {Action: 'create', Name: 'app_user', Password: 'secret', DB: 'postgres',
    Login: true, CreateDB: true, Super: false});
  const cells = () => page.$$eval('tr[data-role=app_user] td', tds => tds.slice(0, 5).map(td => td.textContent));
  await eventually(async () => assert.deepEqual(await cells(), ['app_user', 'yes', 'no', 'yes', 'yes']));

  d.replies.push('');
  await page.click('tr[data-role=app_user] >> text=Password');
  await toastIs(page, 'Password saved.');
  assert.equal(d.seen[0], 'New password for app_user (leave empty to remove it):');
  await eventually(async () => assert.equal((await cells())[4], 'no'));

  // Rights on a database keep a user from being dropped: the server says so.
  d.replies.push(true);
  await page.click('tr[data-role=app_user] >> text=Delete');
  await toastIs(page, 'role "app_user" cannot be dropped because some objects depend on it', true);
  assert.equal(d.seen[1], 'Delete user app_user?');

  await page.fill('input[placeholder="User name"]', 'temp_user');
  await page.click('text=Add user');
  await page.waitForSelector('tr[data-role=temp_user]');
  assert.equal(posts(reqs, 'pg/role').at(-1).body.DB, '');
  d.replies.push(true);
  await page.click('tr[data-role=temp_user] >> text=Delete');
  await toastIs(page, 'Deleted.');
  await page.waitForSelector('tr[data-role=temp_user]', {state: 'detached'});
  await page.waitForSelector('tr[data-role=app_user]');
});

test('pg: deleting a database asks for its exact name', async () => {
  const panel = await pgPanel();
  await sql(panel, 'postgres', 'CREATE DATABASE scratch');
  const {page, d, reqs} = await openManager(panel);
  await page.waitForSelector('tr[data-db=scratch]');
  d.replies.push('Scratch');
  await page.click('tr[data-db=scratch] >> text=Delete');
  await h.sleep(300);
  assert.deepEqual(posts(reqs, 'pg/db'), []);
  assert.equal(d.seen[0], 'Delete the database "scratch" and everything in it?\nA backup is saved in backups/postgres first.\n\nType the name to confirm:');
  d.replies.push('scratch');
  await page.click('tr[data-db=scratch] >> text=Delete');
  await toastIs(page, 'Deleted scratch. The backup is in backups/postgres.');
  await page.waitForSelector('tr[data-db=scratch]', {state: 'detached'});
  assert.ok(fs.readdirSync(path.join(panel.root, 'backups', 'postgres')).some(f => f.startsWith('scratch')));
});

test('pg: the sidebar filters a long relation list, groups schemas and closes a tree', async () => {
  const panel = await pgPanel();
  await sql(panel, 'postgres', 'CREATE DATABASE side');
  await sql(panel, 'side', [1, 2, 3, 4, 5, 6, 7, 8].map(i => 'CREATE TABLE t' + i + ' (id int);').join(' '));
  const {page, d} = await openManager(panel, '#/side');
  await page.waitForSelector('#side .tree >> text=t8');
  assert.equal(await page.$('#side .tree input'), null, 'no filter box for 8 relations');
  assert.equal(await page.$('#side .tree .schema'), null, 'no schema headings inside public alone');

  // A ninth relation, in another schema, through the console: the sidebar follows.
  d.replies.length = 0;
  await page.click('.tabs >> text=SQL');
  await page.fill('textarea.sql', 'CREATE SCHEMA other; CREATE VIEW other.t9 AS SELECT 1 AS one');
  await page.click('button:text-is("Run")');
  await page.waitForSelector('#side .tree input[placeholder="Filter tables"]');
  assert.deepEqual(await page.$$eval('#side .tree .schema', s => s.map(x => x.textContent)), ['other', 'public']);
  await page.type('#side .tree input', 'T9');
  await eventually(async () => assert.deepEqual(await page.$$eval('#side .tree a', as => as.map(a => a.textContent)), ['◉t9']));
  assert.equal(await page.evaluate(() => document.activeElement.placeholder), 'Filter tables');
  await page.type('#side .tree input', 'x');
  await page.waitForSelector('#side .tree >> text=No tables yet');

  // The current database's link closes its tree and stays where it is.
  await page.click('#side a[data-db=side]');
  await page.waitForSelector('#side .tree', {state: 'detached'});
  assert.equal(await page.evaluate(() => location.hash), '#/side/~sql');
  assert.equal((await page.evaluate(() => JSON.parse(localStorage.getItem('wlpg.open')))).includes('side'), false);
});
