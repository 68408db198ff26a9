'use strict';
// An address that doesn't hold the running panel's token (a bare address, an
// old bookmark, one from before a restart, one under another host name) opens
// no panel whose every call is refused: the page says, in one message, that
// the address no longer opens the panel and how to open it again, and calls
// nothing after that.
const h = require('./harness');
const {test, assert, eventually, sleep} = h;

const MESSAGE = 'This address no longer opens Wendlor Panel. Open the panel again: run wendlor-panel, or start Wendlor Panel from its launcher.';

// Counts the page's calls to the API.
function countCalls(page) {
  const calls = [];
  page.on('request', r => {
    if (new URL(r.url()).pathname.startsWith('/api/')) calls.push(r.url());
  });
  return calls;
}

// The page holds the message and nothing else, and calls nothing more over
// several poll periods.
async function showsOnlyTheMessage(page, calls, step) {
  await eventually(async () => assert.equal(await page.textContent('#staleAddress', {timeout: 1000}).catch(() => null),
    MESSAGE, step + ': the message'), 20000);
  assert.equal(await page.evaluate(() => document.body.innerText.trim()), MESSAGE, step + ': nothing but the message');
  const before = calls.length;
  await sleep(3500);  // three polls and a view tick would have come by now
  assert.deepEqual(calls.slice(before), [], step + ': calls after the message');
  assert.deepEqual(page.errors || [], [], step + ': page errors');
  return before;
}

test('an address without the running panel\'s token says so and calls nothing', async () => {
  const panel = await h.sharedPanel();
  const port = new URL(panel.origin).port;
  const cases = [
    {what: 'bare address', url: panel.base, callsBefore: 0},
    {what: 'spent ticket', url: panel.base + '?ticket=0123456789abcdef0123456789abcdef', callsBefore: 0},
    {what: 'token of an earlier run', url: panel.base + '?t=0123456789abcdef0123456789abcdef', callsBefore: 1},
    {what: 'another host name', url: 'http://localhost:' + port + '/?t=' + panel.token, callsBefore: 1},
  ];
  for (const c of cases) {
    const page = await h.newPage();
    const calls = countCalls(page);
    await page.goto(c.url);
    assert.equal(await showsOnlyTheMessage(page, calls, c.what), c.callsBefore, c.what + ': calls before the message');
    if (c === cases[0]) await h.shot(page, 'stale-address');
    await page.close();
  }
});

test('an open page whose token the panel no longer takes says so and stops calling', async () => {
  const panel = await h.sharedPanel();
  const page = await h.newPage();
  const calls = countCalls(page);
  await page.goto(panel.url);
  await eventually(async () => assert.equal(await page.textContent('#verLine'), 'Wendlor Panel 1.0.0',
    'the page works with the token'), 20000);
  // As after a restart of the panel on the same port: every call is refused.
  await page.route(u => new URL(u).pathname.startsWith('/api/'),
    route => route.fulfill({status: 403, contentType: 'text/plain', body: 'forbidden\n'}));
  await showsOnlyTheMessage(page, calls, 'refused poll');
});
