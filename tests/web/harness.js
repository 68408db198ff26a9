'use strict';
// Runs the panel page in Debian's Chromium against the real panel: each panel
// gets a root folder of its own under /tmp, a temporary HOME, high ports and a
// recording xdg-open first on PATH. Tests register with test() and run one
// after the other; the last line is "N passed, N failed".
const fs = require('fs');
const path = require('path');
const assert = require('node:assert/strict');
const {spawn, execFileSync} = require('child_process');
const {chromium} = require('playwright-core');

const BIN = process.env.WENDLOR_BIN || path.resolve(__dirname, '../../build/wendlor-panel');
const SHOTS = path.join(path.dirname(BIN), 'web-screenshots');
const CHROMIUM = '/usr/bin/chromium';

// A port for a server the panel starts, from the shared helper of the shell
// tests: below the range outgoing connections take, handed out in turn.
async function freePort() {
  return Number(execFileSync('/usr/bin/python3', [path.join(__dirname, '../free_port.py')], {timeout: STEP_MS}).toString().trim());
}

const sleep = ms => new Promise(r => setTimeout(r, ms));

// Limits, generous for a loaded two-core machine and far under the ctest
// limit of a test file: one page action or navigation, one wait for a state
// to come, and one test in all. Each names what it waited for when it runs out.
const STEP_MS = 45000;
const WAIT_MS = 30000;
const TEST_MS = 300000;

// The line of the test file that made the current call.
function callerLine() {
  const frames = (new Error().stack || '').split('\n').slice(2).map(l => l.trim().replace(/^at (async )?/, ''));
  return frames.find(l => l.includes('.test.js:')) ||
    frames.find(l => !l.includes(__filename) && !l.includes('node_modules') && !l.startsWith('node:')) || '?';
}

// Calls that have not answered yet, each with its test line: what a test that
// runs out of time was waiting for.
const pending = new Set();
function waitingOn(what, promise, at = callerLine()) {
  const call = {what, at, since: Date.now()};
  pending.add(call);
  const done = () => pending.delete(call);
  promise.then(done, done);
  return promise;
}
function pendingText() {
  const now = Date.now();
  return [...pending].map(c => c.what + ' at ' + c.at + ' (' + Math.round((now - c.since) / 1000) + ' s)').join('; ') ||
    'nothing the harness tracks';
}

// The promise, or an error naming `what` once ms have passed.
function withLimit(promise, ms, what) {
  let timer;
  const limit = new Promise((_, reject) => {
    timer = setTimeout(() => reject(new Error(what + ': no answer after ' + Math.round(ms / 1000) + ' s')), ms);
  });
  return Promise.race([promise, limit]).finally(() => clearTimeout(timer));
}

// Retries fn until it stops throwing, then returns its value. A try that
// never settles counts as a failure once the time is up.
async function eventually(fn, timeout = WAIT_MS) {
  const at = callerLine();
  const end = Date.now() + timeout;
  for (;;) {
    const left = Math.max(end - Date.now(), 1000);
    try {
      return await waitingOn('a wait', withLimit(Promise.resolve().then(fn), left, 'one try of the wait'), at);
    } catch (e) {
      if (Date.now() > end) {
        throw new Error('still failing after ' + Math.round(timeout / 1000) + ' s (the wait at ' + at + '): ' +
          (e && e.message || e), {cause: e});
      }
      await sleep(100);
    }
  }
}

// Playwright objects whose calls are recorded while they wait (page, locators).
const TRACKED = new Set(['Page', 'Locator', 'FrameLocator', 'Frame', 'ElementHandle']);
function describeArgs(args) {
  const a = args[0];
  const text = typeof a === 'string' ? JSON.stringify(a) : typeof a === 'function' ? 'fn' : '';
  return text.length > 80 ? text.slice(0, 77) + '…' : text;
}
function tracked(obj, label) {
  return new Proxy(obj, {
    get(target, prop) {
      const v = Reflect.get(target, prop, target);
      if (typeof v !== 'function' || typeof prop !== 'string' || prop.startsWith('_')) return v;
      return (...args) => {
        const r = v.apply(target, args);
        const name = label + '.' + prop + '(' + describeArgs(args) + ')';
        if (r && typeof r.then === 'function') return waitingOn(name, r);
        if (r && r !== target && r.constructor && TRACKED.has(r.constructor.name)) return tracked(r, name);
        return r;
      };
    },
  });
}

// PIDs of processes whose command line mentions the folder (servers a test may have started).
function pidsUnder(folder) {
  const out = [];
  for (const d of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(d) || Number(d) === process.pid) continue;
    try {
      if (fs.readFileSync('/proc/' + d + '/cmdline', 'utf8').includes(folder)) out.push(Number(d));
    } catch (e) { /* gone */ }
  }
  return out;
}

function alive(pid) {
  try { process.kill(pid, 0); return true; } catch (e) { return false; }
}

// The browsers the panel tries for its app window, in its order.
const APP_BROWSERS = ['google-chrome', 'google-chrome-stable', 'microsoft-edge', 'microsoft-edge-stable', 'brave-browser',
  'chromium', 'chromium-browser', 'vivaldi', 'vivaldi-stable'];

// Panels started and not stopped yet: a test that fails halfway leaves its
// panel to the end of the run, which stops it (a running panel would keep
// this process from ending).
const livePanels = new Set();

// Starts the built panel in a fresh root. rootName may hold any characters a
// folder name can (tests use it for markup in paths). With user, the panel runs
// as that account (PostgreSQL refuses root) from a copy of the binary it can read.
// With window, the panel opens its app window in a stand-in for every browser
// it knows, which records its arguments (launched()).
async function startPanel({rootName = 'r', settings = {}, user = '', window = false} = {}) {
  const t = fs.mkdtempSync('/tmp/wlweb.');
  fs.chmodSync(t, 0o755);
  const root = path.join(t, rootName);
  const home = path.join(t, 'home');
  const bin = path.join(t, 'bin');
  for (const d of [root, home, bin]) fs.mkdirSync(d, {recursive: true});
  const opened = path.join(t, 'opened');
  fs.writeFileSync(path.join(bin, 'xdg-open'), '#!/bin/sh\nprintf \'%s\\n\' "$*" >> "' + opened + '"\n', {mode: 0o755});
  const launched = path.join(t, 'launched');
  if (window) {
    const record = '#!/bin/sh\nprintf \'%s\\n\' "$*" >> "' + launched + '"\n';
    for (const b of APP_BROWSERS) fs.writeFileSync(path.join(bin, b), record, {mode: 0o755});
  }
  for (const f of [opened, launched]) fs.writeFileSync(f, '');
  const conf = {checkUpdates: false, autoUpdate: false, mailCatcher: false};
  for (const k of ['apachePort', 'httpsPort', 'mysqlPort', 'nginxPort', 'nginxHttpsPort', 'redisPort', 'pgPort', 'smtpPort'])
    conf[k] = await freePort();
  Object.assign(conf, settings);
  fs.writeFileSync(path.join(root, 'wendlor.json'), JSON.stringify(conf, null, 2));
  const env = {...process.env, WENDLOR_ROOT: root, WENDLOR_FOREGROUND: '1', WENDLOR_NO_WINDOW: '1',
    WENDLOR_NO_TRUST: '1', HOME: home, PATH: bin + ':' + process.env.PATH};
  delete env.WENDLOR_DEBUG;
  if (window) delete env.WENDLOR_NO_WINDOW;
  let cmd = BIN, args = [];
  if (user) {
    cmd = path.join(bin, 'wendlor-panel');
    fs.copyFileSync(BIN, cmd);
    fs.chmodSync(cmd, 0o755);
    // The recorders run as the panel's account.
    for (const d of [root, home, opened, launched]) execFileSync('chown', ['-R', user, d]);
    // runuser sets HOME itself: the panel's own variables are named again after it.
    const own = ['HOME', 'PATH', 'WENDLOR_ROOT', 'WENDLOR_FOREGROUND', 'WENDLOR_NO_WINDOW', 'WENDLOR_NO_TRUST']
      .filter(k => env[k] !== undefined);
    args = ['-u', user, '--', 'env', ...own.map(k => k + '=' + env[k]), cmd];
    cmd = 'runuser';
  }
  const child = spawn(cmd, args, {cwd: user ? t : undefined, env, stdio: ['ignore', fs.openSync(path.join(t, 'panel.out'), 'w'),
    fs.openSync(path.join(t, 'panel.err'), 'w')]});
  const urlFile = path.join(root, '.panel-url');
  const url = await eventually(() => {
    const u = fs.readFileSync(urlFile, 'utf8').trim();
    assert.ok(u);
    return u;
  }).catch(() => {
    child.kill('SIGKILL');
    throw new Error('panel did not start: ' + fs.readFileSync(path.join(t, 'panel.err'), 'utf8'));
  });
  const u = new URL(url);
  const panel = {
    t, root, url, conf, child, pid: child.pid,
    token: u.searchParams.get('t'),
    origin: u.origin,
    base: u.origin + '/',
    opened: () => (fs.existsSync(opened) ? fs.readFileSync(opened, 'utf8').split('\n').filter(Boolean) : []),
    launched: () => (fs.existsSync(launched) ? fs.readFileSync(launched, 'utf8').split('\n').filter(Boolean) : []),
    settingsFile: () => JSON.parse(fs.readFileSync(path.join(root, 'wendlor.json'), 'utf8')),
    async stop() {
      livePanels.delete(panel);
      if (user) await stopAsUser(t);
      if (alive(child.pid)) child.kill('SIGKILL');
      for (const pid of pidsUnder(root)) {
        try { process.kill(pid, 'SIGKILL'); } catch (e) { /* gone */ }
      }
      await eventually(() => assert.ok(!alive(child.pid) || child.exitCode !== null || child.signalCode !== null), 3000).catch(() => {});
      if (process.env.KEEP_TMP !== '1') fs.rmSync(t, {recursive: true, force: true});
    },
  };
  livePanels.add(panel);
  return panel;
}

// A panel run through runuser is asked to quit (SIGTERM stops its servers
// cleanly) and given a few seconds before the forced stop.
async function stopAsUser(t) {
  const exe = path.join(t, 'bin', 'wendlor-panel');
  const panels = pidsUnder(t).filter(pid => {
    try { return fs.readlinkSync('/proc/' + pid + '/exe') === exe; } catch (e) { return false; }
  });
  for (const pid of panels) {
    try { process.kill(pid, 'SIGTERM'); } catch (e) { /* gone */ }
  }
  await eventually(() => assert.ok(panels.every(pid => !alive(pid))), 20000).catch(() => {});
}

// The real panel's API, as the page calls it.
async function panelApi(panel, p, body) {
  const opt = {headers: {'X-WL-Token': panel.token}};
  if (body !== undefined) {
    opt.method = 'POST';
    opt.headers['Content-Type'] = 'application/json';
    opt.body = JSON.stringify(body);
  }
  opt.signal = AbortSignal.timeout(STEP_MS);
  const call = (async () => {
    const res = await fetch(panel.origin + '/api/' + p, opt);
    return {status: res.status, body: await res.json().catch(() => null)};
  })();
  return waitingOn('panel API ' + p, call).catch(e => {
    throw new Error('panel API ' + p + ': ' + (e && e.message || e), {cause: e});
  });
}

const SETTINGS_KEYS = ['apachePort', 'mysqlPort', 'allowLan', 'autoStartApache', 'autoStartMysql', 'stopOnExit', 'editor',
  'timezone', 'phpBranch', 'mariadbBranch', 'mysqlRootPassword', 'tld', 'https', 'httpsPort', 'mailCatcher', 'smtpPort',
  'autoBackup', 'backupKeep', 'openAtLogin', 'checkUpdates', 'autoUpdate', 'shareDomain', 'nginxPort', 'nginxHttpsPort',
  'autoStartNginx', 'redisPort', 'pgPort', 'autoStartRedis', 'autoStartPostgres', 'relayHost', 'relayPort',
  'relaySecurity', 'relayUser', 'relayPassword', 'relayFrom'];

// A complete state answer for the panel, with five servers in every status.
function cannedState(panel) {
  const c = panel.conf;
  const settings = {
    apachePort: c.apachePort, mysqlPort: c.mysqlPort, allowLan: false, autoStartApache: true, autoStartMysql: false,
    stopOnExit: true, editor: 'notepad.exe', timezone: 'Europe/London', phpBranch: 'auto', mariadbBranch: 'auto',
    mysqlRootPassword: '••••••••', tld: 'localhost', https: true, httpsPort: c.httpsPort, mailCatcher: false,
    smtpPort: c.smtpPort, autoBackup: true, backupKeep: 7, openAtLogin: false, checkUpdates: false, autoUpdate: false,
    shareDomain: 'share.example', nginxPort: c.nginxPort, nginxHttpsPort: c.nginxHttpsPort, autoStartNginx: false,
    redisPort: c.redisPort, pgPort: c.pgPort, autoStartRedis: false, autoStartPostgres: false, relayHost: '',
    relayPort: 0, relaySecurity: 'starttls', relayUser: '', relayPassword: '', relayFrom: '',
  };
  const comp = (id, name, installed, optional) => ({id, name, desc: name, installed, version: installed ? '1.0' : '',
    optional, busy: false, progress: 0, total: 0, stage: '', folder: ''});
  return {
    app: 'Wendlor Panel', version: '1.0.0', root: panel.root,
    modules: [
      {id: 'apache', name: 'Apache', status: 'running', pids: [10, 11, 12], ports: [c.apachePort, c.httpsPort],
        installed: true, version: '2.4.62', memMB: 150.4},
      {id: 'nginx', name: 'Nginx', status: 'stopped', pids: [], ports: [c.nginxPort], installed: true, version: '1.22.1', memMB: 0},
      {id: 'mysql', name: 'MySQL', status: 'starting', pids: [], ports: [c.mysqlPort], installed: true,
        version: '10.11.6-MariaDB', memMB: 0},
      {id: 'redis', name: 'Redis', status: 'stopping', pids: [20, 21], ports: [c.redisPort], installed: true,
        version: '7.0.15', memMB: 5.25},
      {id: 'postgres', name: 'PostgreSQL', status: 'missing', pids: [], ports: [c.pgPort], installed: false, version: '', memMB: 0},
    ],
    components: [comp('apache', 'Apache', true, false), comp('nginx', 'Nginx', true, true), comp('nodejs', 'Node.js', false, true),
      comp('php', 'PHP', true, false), comp('mariadb', 'MariaDB', true, false), comp('redis', 'Redis', true, true),
      comp('postgresql', 'PostgreSQL', false, true), comp('phpmyadmin', 'phpMyAdmin', false, false),
      comp('composer', 'Composer', false, false)],
    settings,
    logs: [
      {id: 1, time: '09:00:01', src: 'panel', level: 'info', msg: 'Wendlor Panel 1.0.0 started in ' + panel.root},
      {id: 2, time: '09:00:02', src: 'apache', level: 'ok', msg: 'Apache is running on port ' + c.apachePort + '.'},
      {id: 3, time: '09:00:03', src: 'mysql', level: 'warn', msg: 'MySQL is slow to start…'},
      {id: 4, time: '09:00:04', src: 'redis', level: 'error', msg: 'Redis stopped by itself.'},
    ],
    warnings: [{level: 'warn', text: 'Wendlor Panel is running as root. Run it as your normal user instead: websites and databases are easier to manage that way.'}],
    php: '8.2.26', os: 'linux', manager: 'apt', phpIni: panel.root + '/config', mailUnread: 0,
    mail: {on: false, port: c.smtpPort, error: ''}, node: '', ssl: {ready: false, trusted: false},
    job: {busy: false, stage: '', name: ''}, lan: '',
    updates: {items: {}, checked: '', checking: false, sources: ''}, panelUpdate: null,
  };
}

// Serves the state from `st` (changed by the test as it goes) instead of the
// panel's, with the panel's token check and the `since` filter of the real one.
async function serveState(page, panel, st) {
  await page.route(u => new URL(u).pathname === '/api/state', route => {
    const req = route.request();
    if (req.headers()['x-wl-token'] !== panel.token) return route.fulfill({status: 403, contentType: 'text/plain', body: 'forbidden\n'});
    const since = Number(new URL(req.url()).searchParams.get('since')) || 0;
    const answer = {...st.value, logs: st.value.logs.filter(e => e.id > since)};
    return route.fulfill({json: answer});
  });
}

// Returns once the page has drawn a state answer it asked for after the call:
// the second new one, as the first may have been on its way already. For
// checks that something outlasts the page's polls, however slowly they come.
async function passPoll(page) {
  await page.evaluate(() => { window.testPollMark = state; });
  for (const which of ['a state answer', 'a state answer asked for after the first']) {
    await eventually(async () => assert.ok(await page.evaluate(() => state !== window.testPollMark), which + ' of the page\'s polls'));
    await page.evaluate(() => { window.testPollMark = state; });
  }
}

// Records the action requests the page makes under /api/.
function recordRequests(page) {
  const list = [];
  page.on('request', r => {
    const u = new URL(r.url());
    if (!u.pathname.startsWith('/api/') || u.pathname === '/api/state') return;
    list.push({method: r.method(), path: u.pathname.slice(5), body: r.postData() ? JSON.parse(r.postData()) : undefined,
      token: r.headers()['x-wl-token']});
  });
  return list;
}

// The text of the toast on screen, once one of the kind shows.
async function toastText(page, bad) {
  return eventually(async () => {
    const t = await page.$eval('#toast', el => ({text: el.textContent, cls: el.className}));
    assert.match(t.cls, /\bshow\b/);
    assert.equal(/\bbad\b/.test(t.cls), !!bad, 'toast kind for "' + t.text + '"');
    return t.text;
  });
}

// Waits until the toast shows `want` (a text or a pattern) as a refusal or not,
// and returns its text: the toast of an earlier action may still be on screen.
async function toastIs(page, want, bad = false, timeout = WAIT_MS) {
  return eventually(async () => {
    const t = await page.$eval('#toast', el => ({text: el.textContent, cls: el.className}));
    const kind = /\bbad\b/.test(t.cls) ? 'refusal' : 'notice';
    assert.ok(/\bshow\b/.test(t.cls) && kind === (bad ? 'refusal' : 'notice') &&
      (want instanceof RegExp ? want.test(t.text) : t.text === want),
      'waiting for the ' + (bad ? 'refusal' : 'notice') + ' ' + (want instanceof RegExp ? want : JSON.stringify(want)) +
      '; the toast shows ' + (/\bshow\b/.test(t.cls) ? 'the ' + kind + ' ' + JSON.stringify(t.text) : 'nothing'));
    return t.text;
  }, timeout);
}

async function shot(page, name) {
  fs.mkdirSync(SHOTS, {recursive: true});
  await page.screenshot({path: path.join(SHOTS, name + '.png')});
}

class Skip extends Error {}
function skip(reason) { throw new Skip(reason); }

const tests = [];
function test(name, fn) { tests.push({name, fn}); }
// Work to do once every test has run (panels a test file started for itself).
const finishers = [];
function atEnd(fn) { finishers.push(fn); }

// Shared for the whole run: one browser and one panel that most tests use.
const shared = {browser: null, panel: null, userDir: null};
async function sharedPanel() {
  if (!shared.panel) shared.panel = await startPanel();
  return shared.panel;
}
async function newPage() {
  if (!shared.browser) {
    shared.userDir = fs.mkdtempSync('/tmp/wlweb-chromium.');
    shared.browser = await chromium.launchPersistentContext(shared.userDir, {
      executablePath: CHROMIUM,
      headless: true,
      viewport: {width: 1180, height: 800},
      args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking', '--disable-component-update',
        '--disable-sync', '--no-first-run'],
    });
    shared.browser.setDefaultTimeout(STEP_MS);
    shared.browser.setDefaultNavigationTimeout(STEP_MS);
  }
  const page = await shared.browser.newPage();
  page.on('pageerror', e => { page.errors = (page.errors || []).concat(String(e)); });
  return tracked(page, 'page');
}

// A failure as the log shows it: the message's first lines and the lines of
// the test files the error passed through.
function failureText(e) {
  const message = String(e && e.message || e).split('\n').slice(0, 8);
  const stack = String(e && e.stack || '').split('\n').filter(l => /^\s+at /.test(l));
  const own = stack.filter(l => l.includes('.test.js:'));
  return message.concat((own.length ? own : stack).slice(0, 4).map(l => l.trim()));
}

async function run() {
  let passed = 0, failed = 0, skipped = 0;
  const only = process.env.ONLY;
  try {
    for (const t of tests) {
      if (only && !t.name.includes(only)) continue;
      const began = Date.now();
      pending.clear();
      try {
        // A test that runs out of time says what it was still waiting for.
        await withLimit(Promise.resolve().then(t.fn), TEST_MS, 'the test').catch(e => {
          if (e instanceof Skip || !/^the test: no answer/.test(e && e.message)) throw e;
          throw new Error(e.message + '; waiting for ' + pendingText());
        });
        passed++;
        console.log('ok   ' + t.name + ' (' + ((Date.now() - began) / 1000).toFixed(1) + ' s)');
      } catch (e) {
        if (e instanceof Skip) {
          skipped++;
          console.log('skip ' + t.name + ': ' + e.message);
        } else {
          failed++;
          console.log('FAIL ' + t.name + '\n     ' + failureText(e).join('\n     '));
        }
      }
      if (shared.browser) {
        for (const p of shared.browser.pages()) await withLimit(p.close(), STEP_MS, 'closing a page').catch(() => {});
      }
    }
  } finally {
    if (shared.browser) await withLimit(shared.browser.close(), STEP_MS, 'closing Chromium').catch(() => {});
    if (shared.userDir) fs.rmSync(shared.userDir, {recursive: true, force: true});
    if (shared.panel) await shared.panel.stop();
    for (const fn of finishers) await Promise.resolve().then(fn).catch(e => console.log('clean-up failed: ' + e));
    for (const panel of [...livePanels]) await panel.stop().catch(e => console.log('clean-up failed: ' + e));
  }
  console.log(passed + ' passed, ' + failed + ' failed' + (skipped ? ', ' + skipped + ' skipped' : ''));
  process.exitCode = failed ? 1 : 0;
}

module.exports = {test, skip, run, atEnd, startPanel, sharedPanel, newPage, panelApi, cannedState, serveState, recordRequests, freePort,
  toastText, toastIs, shot, eventually, withLimit, sleep, passPoll, SETTINGS_KEYS, STEP_MS, WAIT_MS, assert};
