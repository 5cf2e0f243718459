"""Hiding secrets in texts that go to logs and error messages."""

from __future__ import annotations

import re
from typing import Any
from urllib.parse import unquote

__all__ = ["redact_url_passwords", "redact_url_secrets", "split_url_credentials"]

MASK = "***"

# A URL in running text: a scheme, one or two slashes (a path object turns
# "s3://" into "s3:/") and everything up to a blank or a quote.
_URL = re.compile(r"(?P<head>\b[A-Za-z][A-Za-z0-9+.\-]*:/{1,2})(?P<rest>[^\s'\"<>`]*)")
# one name=value pair of a query string or a fragment, also in a URL that
# a message shows without its scheme ("location: x.csv?sig=...")
_PAIR = re.compile(r"(?P<lead>[?&;#])(?P<name>[^\s&;=#?'\"<>`()]+)=(?P<value>[^\s&;#'\"<>`()]*)")
# words that mark a query name as holding a secret (access_token, api_key,
# X-Amz-Signature, sig, Password, ...)
_SECRET_WORDS = ("token", "key", "sig", "signature", "credential", "password", "passwd", "pwd", "secret", "auth")
_NAME_PARTS = re.compile(r"[A-Z]?[a-z0-9]+|[A-Z]+(?![a-z])")


def _is_secret_name(name: str) -> bool:
    """True when a query name holds one of the secret words as a word of its own or at an end of one."""
    text = unquote(name)
    parts = [p.lower() for p in _NAME_PARTS.findall(text)] + [text.lower()]
    return any(p.startswith(w) or p.endswith(w) for p in parts for w in _SECRET_WORDS)


def _mask_pair(m: re.Match[str]) -> str:
    if _is_secret_name(m.group("name")):
        return f"{m.group('lead')}{m.group('name')}={MASK}"
    return m.group(0)


def _mask_user_part(m: re.Match[str]) -> str:
    head, rest = m.group("head"), m.group("rest")
    end = min((i for i in (rest.find(c) for c in "/?#") if i != -1), default=len(rest))
    authority = rest[:end]
    at = authority.rfind("@")
    if at == -1:
        return m.group(0)
    # the whole user part, whatever "@" and ":" it holds
    return head + MASK + rest[at:]


def redact_url_secrets(text: Any) -> str:
    """``text`` with the secrets of every URL in it shown as ``***``.

    The user part of a URL (everything before the last "@" of its authority:
    a user name, a password, a token) is masked whole, and so is the value of
    every query or fragment parameter whose name marks a secret: ``token``,
    ``key``, ``sig``, ``signature``, ``credential``, ``password``,
    ``secret``, ``auth`` and names built on them (``access_token``,
    ``api_key``, ``X-Amz-Signature``), in any letter case, also where a
    message shows an address without its scheme.
    """
    return _PAIR.sub(_mask_pair, _URL.sub(_mask_user_part, str(text)))


# the earlier name, kept for callers
redact_url_passwords = redact_url_secrets


def split_url_credentials(url: str) -> tuple[str, tuple[str, str] | None]:
    """The URL without its user part, and (user, password) when it had one."""
    from urllib.parse import urlsplit, urlunsplit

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
