#!/usr/bin/env python3
"""Answers the form of form.html: reads the posted body from standard input (exactly
CONTENT_LENGTH bytes, as CGI gives it) and shows what was sent."""
import html
import os
import sys
import urllib.parse


def posted_fields():
    """The posted fields as text. The form asks the browser to post UTF-8
    (accept-charset="utf-8", whatever charset the server labels the page with, which
    the browser would otherwise post in), so the %XX escapes are UTF-8 bytes."""
    length = os.environ.get("CONTENT_LENGTH", "0")
    count = int(length) if length.isdigit() else 0
    body = sys.stdin.buffer.read(count).decode("ascii", "replace")
    return urllib.parse.parse_qsl(body, keep_blank_values=True, encoding="utf-8",
                                  errors="replace")


def main():
    method = os.environ.get("REQUEST_METHOD", "")
    fields = posted_fields() if method == "POST" else []
    rows = "".join(
        "<tr><th>{}</th><td>{}</td></tr>\n".format(html.escape(k), html.escape(v))
        for k, v in fields)
    if not rows:
        rows = "<tr><td>Nothing was posted: send the form on <a href=\"/cgi/form.html\">" \
               "form.html</a>.</td></tr>\n"
    page = """<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Thank you</title>
<link rel="stylesheet" href="/style.css">
</head>
<body>
<main>
<div class="card">
<h2>Thank you!</h2>
<p>The script received a {method} request with path info <code>{info}</code>. The fields:</p>
<table>
{rows}</table>
<p><a href="/cgi/form.html">Back to the form</a></p>
</div>
</main>
</body>
</html>
""".format(method=html.escape(method), info=html.escape(os.environ.get("PATH_INFO", "")),
           rows=rows)
    data = page.encode("utf-8")
    sys.stdout.buffer.write(b"Content-Type: text/html; charset=utf-8\r\n")
    sys.stdout.buffer.write(b"Content-Length: %d\r\n\r\n" % len(data))
    sys.stdout.buffer.write(data)


main()
