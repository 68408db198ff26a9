<?php
// Shows your PHP settings. Wendlor Panel only serves this on your own computer.
phpinfo();
