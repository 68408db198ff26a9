'use strict';
// The Mail view and the compose dialog, in Chromium against the real panel:
// its mail store, its catcher and its mail route.
const fs = require('fs');
const http = require('http');
const path = require('path');
const h = require('./harness');
const {test, assert, eventually} = h;

// Runs fn with a panel of its own and a page on it, opened on the Mail view.
async function withMail(fn, settings = {mailCatcher: true}) {
  const panel = await h.startPanel({settings});
  try {
    const page = await h.newPage();
    await page.goto(panel.url);
    await page.waitForFunction(() => state !== null);
    await page.click('.nav [data-view=mail]');
    await fn(panel, page);
    assert.deepEqual(page.errors || [], []);
  } finally {
    await panel.stop();
  }
}

function putMail(panel, id, text) {
  const dir = path.join(panel.root, 'mail');
  fs.mkdirSync(dir, {recursive: true});
  fs.writeFileSync(path.join(dir, id + '.eml'), text.replace(/\n/g, '\r\n'));
}

const listItems = page => page.$$eval('#mailList .mi', es => es.map(e => ({
  text: e.querySelector('.s').textContent + ' | ' + e.querySelector('.m').textContent,
  unread: !!e.querySelector('.dot'), on: e.classList.contains('on')})));

test('mail view: list, viewer tabs, HTML without network or scripts, delete', async () => {
  // Anything that reaches this server would be a leak from the HTML tab.
  const hits = [];
  const spy = http.createServer((req, res) => { hits.push(req.url); res.end('x'); });
  await new Promise(r => spy.listen(0, '127.0.0.1', r));
  const remote = 'http://127.0.0.1:' + spy.address().port;
  try {
    await withMail(async (panel, page) => {
      // Requests that CSP stops still show as requests (failed ones); what
      // counts is that none got an answer and the server saw none.
      const answered = [];
      page.on('response', r => answered.push(r.url()));
      await eventually(async () => assert.match(await page.textContent('#mailList'), /No mail yet/));
      assert.equal(await page.textContent('#mailAddr'), '127.0.0.1:' + panel.conf.smtpPort);
      assert.match(await page.textContent('#mailSnipEnv'), new RegExp('MAIL_PORT=' + panel.conf.smtpPort));

      putMail(panel, '1700000000000000001-aaaaaaaa', 'From: Ann <ann@x.example>\nTo: bob@x.example\n' +
        'Subject: <b>Plain</b> one\nDate: Tue, 14 Nov 2023 22:13:20 +0000\n\nJust <text>.');
      putMail(panel, '1700000000000000002-bbbbbbbb', 'X-Wendlor-Envelope-To: bob@x.example, secret@x.example\n' +
        'From: shop@x.example\nTo: bob@x.example\nSubject: Newsletter\nContent-Type: multipart/mixed; boundary=b\n\n' +
        '--b\nContent-Type: text/html\n\n<h1 id="hi">Hi</h1><img src="' + remote + '/pixel.png">' +
        '<link rel="stylesheet" href="' + remote + '/style.css"><div style="background:url(' + remote + '/bg.png)">x</div>' +
        '<script>fetch("' + remote + '/script")</script>\n' +
        '--b\nContent-Type: text/plain; name="notes.txt"\nContent-Disposition: attachment\n\nnotes\n--b--\n');
      await eventually(async () => assert.equal((await listItems(page)).length, 2));
      const items = await listItems(page);
      assert.deepEqual(items.map(i => i.text), ['Newsletter | To bob@x.example' + items[0].text.slice(-11),
        '<b>Plain</b> one | To bob@x.example' + items[1].text.slice(-11)]);
      assert.ok(items.every(i => i.unread));
      await eventually(async () => assert.equal(await page.textContent('#badge-mail'), '2'));

      // The HTML tab: shown in a frame with no rights, nothing loaded, no script run.
      await page.click('#mailList .mi >> nth=0');
      await page.waitForSelector('#mailBody iframe');
      assert.equal(await page.textContent('#mailView h2'), 'Newsletter');
      assert.match(await page.textContent('#mailView'), /Bcc\s*secret@x\.example/);
      assert.deepEqual(await page.$$eval('#mailTabs button', bs => bs.map(b => b.textContent)), ['HTML', 'Text', 'Headers', 'Source']);
      assert.equal(await page.getAttribute('#mailBody iframe', 'sandbox'), '');
      const frame = await (await page.$('#mailBody iframe')).contentFrame();
      await eventually(async () => assert.equal(await frame.textContent('#hi'), 'Hi'));
      await new Promise(r => setTimeout(r, 1000));
      assert.deepEqual(hits, []);
      assert.deepEqual(answered.filter(u => u.startsWith(remote)), []);
      assert.match(await page.textContent('#mailView .mfiles'), /notes\.txt \(5 B\)/);
      await eventually(async () => assert.equal(await page.textContent('#badge-mail'), '1'));

      // A message without HTML falls back to Text; markup stays text.
      await page.click('#mailList .mi >> nth=1');
      await eventually(async () => assert.equal(await page.textContent('#mailView h2'), '<b>Plain</b> one'));
      assert.equal(await page.textContent('#mailBody pre'), 'Just <text>.');
      assert.equal(await page.textContent('#mailTabs .on'), 'Text');
      // That fallback was no choice of the user's: the HTML message opens on HTML again.
      await page.click('#mailList .mi >> nth=0');
      await eventually(async () => assert.equal(await page.textContent('#mailView h2'), 'Newsletter'));
      assert.equal(await page.textContent('#mailTabs .on'), 'HTML');
      await page.waitForSelector('#mailBody iframe');
      await page.click('#mailList .mi >> nth=1');
      await eventually(async () => assert.equal(await page.textContent('#mailView h2'), '<b>Plain</b> one'));
      await page.click('[data-mail-tab=headers]');
      assert.match(await page.textContent('#mailBody'), /Subject:\s*<b>Plain<\/b> one/);
      await page.click('[data-mail-tab=source]');
      assert.match(await page.textContent('#mailBody pre'), /^From: Ann/);

      // A delete that fails says why and leaves the message open.
      const plainFile = path.join(panel.root, 'mail', '1700000000000000001-aaaaaaaa.eml');
      const plainText = fs.readFileSync(plainFile);
      fs.rmSync(plainFile);
      fs.mkdirSync(path.join(plainFile, 'x'), {recursive: true});
      await page.click('#mailDeleteBtn');
      await h.toastIs(page, /^couldn't delete .*: is a directory$/, true);
      assert.equal(await page.textContent('#mailView h2'), '<b>Plain</b> one');
      fs.rmSync(plainFile, {recursive: true});
      fs.writeFileSync(plainFile, plainText);

      await page.click('#mailDeleteBtn');
      await eventually(async () => assert.match(await page.textContent('#mailView'), /Deleted/));
      await eventually(async () => assert.equal((await listItems(page)).length, 1));
      assert.ok(!fs.existsSync(path.join(panel.root, 'mail', '1700000000000000001-aaaaaaaa.eml')));

      page.once('dialog', d => { assert.equal(d.message(), 'Delete all caught emails?'); d.accept(); });
      await page.click('#mailDeleteAllBtn');
      await eventually(async () => assert.match(await page.textContent('#mailList'), /No mail yet/));
      await eventually(async () => assert.equal(await page.isHidden('#badge-mail'), true));
      await h.shot(page, 'mail-empty');
    });
  } finally {
    spy.close();
  }
});

test('mail view: the bar for a switched-off catcher leads to Settings', async () => {
  await withMail(async (panel, page) => {
    await eventually(async () => assert.match(await page.textContent('#mailBar'),
      /The mail catcher isn't running\.\s*The mail catcher is switched off in Settings\./));
    await page.click('#mailBar [data-view-go=settings]');
    await eventually(async () => assert.ok(await page.isVisible('#v-settings')));
  }, {mailCatcher: false});
});

test('mail compose: modes, attachments, a failed and a successful send to the catcher', async () => {
  await withMail(async (panel, page) => {
    await page.click('#mailComposeBtn');
    assert.ok(await page.isVisible('#composeDlg'));
    assert.equal(await page.inputValue('#cmBody'), 'Hi,\n\nThis is a test email from Wendlor Panel.\n\nThanks');
    assert.equal(await page.inputValue('#cmSubject'), 'Hello from Wendlor Panel');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'cmTo');
    assert.equal(await page.textContent('#cmWhereNote'), 'Stays on this computer and shows up in the list here.');

    // Text ↔ HTML swaps only the untouched samples; preview of text shows markup literally.
    await page.click('[data-mode=html]');
    assert.match(await page.inputValue('#cmBody'), /<h1 style="color: #e8590c;">Hello!<\/h1>/);
    await page.click('[data-mode=text]');
    assert.match(await page.inputValue('#cmBody'), /^Hi,/);
    await page.fill('#cmBody', 'Use <b>bold</b>');
    await page.click('[data-mode=html]');
    await page.click('[data-mode=text]');
    assert.equal(await page.inputValue('#cmBody'), 'Use <b>bold</b>');
    await page.click('[data-mode=preview]');
    const preview = await (await page.$('#cmPreview')).contentFrame();
    await eventually(async () => assert.equal(await preview.textContent('div'), 'Use <b>bold</b>'));
    await page.click('[data-mode=text]');

    // Real inboxes without an outgoing server: the red note.
    await page.click('[data-where=real]');
    assert.match(await page.textContent('#cmWhereNote'), /Set up Outgoing mail first:/);
    await page.click('[data-where=catcher]');

    const file = path.join(panel.t, 'hello "q".txt');
    fs.writeFileSync(file, 'attached bytes');
    await page.setInputFiles('#cmPicker', file);
    await eventually(async () => assert.match(await page.textContent('#cmFileList'), /hello "q"\.txt · 14 B/));

    // A bad address: the dialog stays with everything in it.
    await page.fill('#cmTo', 'nobody');
    await page.click('#cmSend');
    await h.toastIs(page, '"nobody" isn\'t an email address', true);
    assert.ok(await page.isVisible('#composeDlg'));
    assert.match(await page.textContent('#cmFileList'), /hello/);

    // Closing and opening again keeps the fields.
    await page.click('#cmCancel');
    await page.click('#mailComposeBtn');
    assert.equal(await page.inputValue('#cmTo'), 'nobody');
    assert.equal(await page.inputValue('#cmBody'), 'Use <b>bold</b>');

    await page.fill('#cmTo', 'dev@example.org');
    await page.fill('#cmSubject', 'Dialog test');
    await page.click('#cmSend');
    await h.toastIs(page, 'Sent. It\'s in the list now.');
    assert.ok(!(await page.isVisible('#composeDlg')));
    await eventually(async () => assert.match((await listItems(page)).map(i => i.text).join(), /Dialog test/));
    assert.match(await page.textContent('#cmFileList'), /None/);
    assert.equal(await page.inputValue('#cmTo'), 'dev@example.org');

    await page.click('#mailList .mi >> nth=0');
    await eventually(async () => assert.match(await page.textContent('#mailView .mfiles'), /hello "q"\.txt \(14 B\)/));
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('[data-mail-file="0"]')]);
    // Chromium itself replaces the quotes of a download's name.
    assert.match(download.suggestedFilename(), /^hello .q.\.txt$/);
    assert.equal(fs.readFileSync(await download.path(), 'utf8'), 'attached bytes');
    await h.shot(page, 'mail-open');
  });
});
