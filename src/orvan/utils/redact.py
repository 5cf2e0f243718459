"""Hiding secrets in texts that go to logs and error messages."""

from __future__ import annotations

import re
from typing import Any

__all__ = ["redact_url_passwords", "split_url_credentials"]

# scheme://user:password@host -> the password part
# (a path object turns "s3://" into "s3:/", so one slash is enough)
_URL_PASSWORD = re.compile(r"(?P<head>\b[A-Za-z][A-Za-z0-9+.\-]*:/{1,2}[^\s/@:]*:)(?P<pw>[^\s/@]*)@")

MASK = "***"


def redact_url_passwords(text: Any) -> str:
    """``text`` with the password of every URL's user part shown as ``***``."""
    return _URL_PASSWORD.sub(lambda m: f"{m.group('head')}{MASK}@", str(text))


def split_url_credentials(url: str) -> tuple[str, tuple[str, str] | None]:
    """The URL without its user part, and (user, password) when it had one."""
    from urllib.parse import unquote, urlsplit, urlunsplit

    parts = urlsplit(url)
    if parts.username is None and parts.password is None:
        return url, None
    host = parts.hostname or ""
    if ":" in host:  # an IPv6 address
        host = f"[{host}]"
    if parts.port is not None:
        host = f"{host}:{parts.port}"
    clean = urlunsplit((parts.scheme, host, parts.path, parts.query, parts.fragment))
    return clean, (unquote(parts.username or ""), unquote(parts.password or ""))
