<?php
$h = fn($s) => htmlspecialchars((string)$s, ENT_QUOTES, 'UTF-8');
$phpVersion = PHP_VERSION;
$software = $_SERVER['SERVER_SOFTWARE'] ?? 'Apache';
$db = null;
$dbError = null;
if (function_exists('mysqli_connect')) {
    mysqli_report(MYSQLI_REPORT_OFF);
    $port = 3306;
    $ini = __DIR__ . '/../config/my.ini';
    if (is_file($ini)) {
        foreach (file($ini) ?: [] as $line) {
            if (preg_match('/^port=(\d+)/', $line, $m)) { $port = (int)$m[1]; break; }
        }
    }
    $link = @mysqli_connect('127.0.0.1', 'root', '', '', $port);
    if ($link) {
        $db = mysqli_get_server_info($link);
        mysqli_close($link);
    } else {
        $errno = mysqli_connect_errno();
        $dbError = ($errno === 1045 || $errno === 1698) ? 'running (root has a password)' : 'not running';
    }
}
$extensions = ['mysqli', 'pdo_mysql', 'mbstring', 'curl', 'openssl', 'gd', 'intl', 'zip'];
$sites = array_values(array_filter(glob(__DIR__ . '/*', GLOB_ONLYDIR) ?: [], fn($d) => basename($d) !== 'wendlor'));
$sites = array_map('basename', $sites);
// The address this page was reached on, with its port unless it is the usual one.
$https = ($_SERVER['HTTPS'] ?? '') !== '' && ($_SERVER['HTTPS'] ?? '') !== 'off';
$port = (int)($_SERVER['SERVER_PORT'] ?? 80);
$base = ($https ? 'https' : 'http') . '://localhost' . ($port === ($https ? 443 : 80) || $port === 0 ? '' : ':' . $port);
?><!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Wendlor Panel: it works</title>
<style>
:root { --brand: #f26b1d; --bg: #f6f6f4; --card: #fff; --text: #1f2328; --muted: #6b7280; --line: #e5e7eb; --ok: #15803d; --bad: #b91c1c; }
@media (prefers-color-scheme: dark) {
  :root { --bg: #16181c; --card: #1f2228; --text: #e8e8e8; --muted: #9aa0a6; --line: #2e323a; --ok: #4ade80; --bad: #f87171; }
}
* { box-sizing: border-box; }
body { margin: 0; background: var(--bg); color: var(--text); font: 15px/1.5 system-ui, -apple-system, "Segoe UI", sans-serif; }
main { max-width: 860px; margin: 0 auto; padding: 40px 20px; }
.brand { display: flex; align-items: center; gap: 10px; font-weight: 600; }
.logo { width: 28px; height: 28px; border-radius: 7px; background: var(--brand); color: #fff; display: grid; place-items: center; font-weight: 700; }
h1 { font-size: 34px; margin: 24px 0 8px; }
code { background: var(--card); border: 1px solid var(--line); border-radius: 5px; padding: 1px 5px; }
.grid { display: grid; grid-template-columns: repeat(auto-fit, minmax(240px, 1fr)); gap: 14px; margin: 24px 0; }
.card { background: var(--card); border: 1px solid var(--line); border-radius: 12px; padding: 16px; }
.card h2 { font-size: 11px; letter-spacing: .08em; text-transform: uppercase; color: var(--muted); margin: 0 0 8px; }
.big { font-size: 20px; font-weight: 600; margin-bottom: 8px; word-break: break-word; }
.tag { display: inline-block; font-size: 12px; border-radius: 99px; padding: 1px 8px; margin: 2px 2px 0 0; border: 1px solid currentColor; }
.tag.ok { color: var(--ok); } .tag.bad { color: var(--bad); }
.buttons { display: flex; gap: 10px; margin-bottom: 24px; }
.btn { display: inline-block; padding: 8px 14px; border-radius: 8px; border: 1px solid var(--line); color: var(--text); text-decoration: none; background: var(--card); }
.btn.primary { background: var(--brand); border-color: var(--brand); color: #fff; }
ul { margin: 0; padding-left: 18px; } a { color: var(--brand); }
footer { color: var(--muted); font-size: 12px; margin-top: 30px; }
</style>
</head>
<body>
<main>
  <div class="brand"><div class="logo">W</div>Wendlor Panel</div>
  <h1>It works!</h1>
  <p>Your local web server is running. Replace this page by editing <code>htdocs/index.php</code>.</p>
  <div class="grid">
    <div class="card"><h2>Web server</h2><div class="big"><?= $h($software) ?></div></div>
    <div class="card"><h2>PHP</h2><div class="big"><?= $h($phpVersion) ?></div>
      <?php foreach ($extensions as $ext): ?><span class="tag <?= extension_loaded($ext) ? 'ok' : 'bad' ?>"><?= $h($ext) ?></span><?php endforeach; ?>
    </div>
    <div class="card"><h2>MySQL / MariaDB</h2>
      <?php if (!function_exists('mysqli_connect')): ?><div class="big">mysqli missing</div>
      <?php elseif ($db !== null): ?><div class="big"><?= $h($db) ?></div><span class="tag ok">connected as root</span>
      <?php else: ?><div class="big">Not connected</div><span class="tag bad"><?= $h($dbError) ?></span><?php endif; ?>
    </div>
  </div>
  <div class="buttons">
    <?php if (is_dir(__DIR__ . '/../phpmyadmin')): ?><a class="btn primary" href="/phpmyadmin/">Open phpMyAdmin</a><?php endif; ?>
    <a class="btn" href="/wendlor/phpinfo.php">PHP info</a>
  </div>
  <div class="card"><h2>Your sites</h2>
    <?php if ($sites): ?><ul><?php foreach ($sites as $s): ?><li><a href="/<?= $h(rawurlencode($s)) ?>/"><?= $h($s) ?></a></li><?php endforeach; ?></ul>
    <?php else: ?><p>Make a folder in <code>htdocs</code>, for example <code>htdocs/myapp</code>, and it opens at <code><?= $h($base) ?>/myapp</code>.</p><?php endif; ?>
  </div>
  <footer>Wendlor Panel</footer>
</main>
</body>
</html>
