"""Hiding secrets in texts that go to logs and error messages."""

from __future__ import annotations

import copy
import re
from typing import Any
from urllib.parse import unquote

__all__ = ["redact_exception", "redact_url_passwords", "redact_url_secrets", "split_url_credentials"]

MASK = "***"

# A URL in running text: a scheme, one or two slashes (a path object turns
# "s3://" into "s3:/") and everything up to a blank or a quote.
_URL = re.compile(r"(?P<head>\b[A-Za-z][A-Za-z0-9+.\-]*:/{1,2})(?P<rest>[^\s'\"<>`]*)")
# one item of a URL's query string or fragment: "name=value", or a bare value
_ITEM = re.compile(r"(?P<lead>[?&;#])(?P<item>[^&;#]*)")
# outside a URL (a message that shows an address without its scheme,
# "location: x.csv?sig=..."): a query string after a name, and single
# name=value pairs
_NAME = r"[^\s&;=#?'\"<>`()]+"
_VALUE = r"[^\s&;#'\"<>`()]*"
# a query item: "name=value" or a bare value (not one that begins with a
# dot, which is rather a pattern's file extension: "data_?.csv")
_QUERY_ITEM = rf"(?:{_NAME}={_VALUE}|[^\s&;=#?'\"<>`().][^\s&;=#?'\"<>`()]*)"
_QUERY = re.compile(rf"(?<=[\w.\-/%~])\?{_QUERY_ITEM}(?:[&;]{_QUERY_ITEM})*")
_QUERY_PART = re.compile(rf"(?P<lead>[?&;])(?P<item>{_QUERY_ITEM})")
_PAIR = re.compile(rf"(?P<lead>[?&;#])(?P<name>{_NAME})=(?P<value>{_VALUE})")
# a path parameter of a URL's path ("/x.csv;jsessionid=..."), inside a URL
_PATH_PARAM = re.compile(r"(?P<lead>;)(?P<item>[^;/?#=]*=[^;/?#]*)")
# outside a URL: a path parameter, and a fragment, right after a name
# ("location: x.csv;jsessionid=...", "x.csv#..."), also after a value
# already masked
_LOOSE_PATH_PARAM = re.compile(rf"(?<=[\w.\-/%~*])(?P<lead>;)(?P<item>{_NAME}=[^\s&;#?/'\"<>`()]*)")
_LOOSE_FRAGMENT = re.compile(r"(?<=[\w.\-/%~*=])#(?P<fragment>[^\s'\"<>`()]+)")
# words that mark the name of a lone pair as holding a secret (access_token,
# api_key, X-Amz-Signature, sig, Password, session_id, ...)
_SECRET_WORDS = (
    "token", "key", "sig", "signature", "credential", "password", "passwd", "pwd", "pw", "pass",
    "secret", "auth", "session", "sid", "jwt", "code", "otp", "nonce", "cookie", "bearer",
)  # fmt: skip
_NAME_PARTS = re.compile(r"[A-Z]?[a-z0-9]+|[A-Z]+(?![a-z])")


def _is_secret_name(name: str) -> bool:
    """True when a name holds one of the secret words as a word of its own or at an end of one."""
    text = unquote(name)
    parts = [p.lower() for p in _NAME_PARTS.findall(text)] + [text.lower()]
    return any(p.startswith(w) or p.endswith(w) for p in parts for w in _SECRET_WORDS)


def _mask_item(m: re.Match[str]) -> str:
    """A query or fragment item with its value masked: "name=***", a bare value "***"."""
    lead, item = m.group("lead"), m.group("item")
    if not item:
        return lead
    name, eq, value = item.partition("=")
    if not eq:
        return f"{lead}{MASK}"
    return f"{lead}{name}={MASK if value else ''}"


def _mask_url(m: re.Match[str]) -> str:
    """A URL with its user part and every query and fragment value masked; scheme, host and path stay."""
    head, rest = m.group("head"), m.group("rest")
    end = min((i for i in (rest.find(c) for c in "/?#") if i != -1), default=len(rest))
    authority, tail = rest[:end], rest[end:]
    at = authority.rfind("@")
    if at != -1:  # the whole user part, whatever "@" and ":" it holds
        authority = MASK + authority[at:]
    cut = min((i for i in (tail.find(c) for c in "?#") if i != -1), default=len(tail))
    return head + authority + _PATH_PARAM.sub(_mask_item, tail[:cut]) + _ITEM.sub(_mask_item, tail[cut:])


def _mask_query(m: re.Match[str]) -> str:
    return _QUERY_PART.sub(_mask_item, m.group(0))


def _mask_fragment(m: re.Match[str]) -> str:
    return _ITEM.sub(_mask_item, m.group(0))


def _mask_pair(m: re.Match[str]) -> str:
    if m.group("value") != MASK and _is_secret_name(m.group("name")):
        return f"{m.group('lead')}{m.group('name')}={MASK}"
    return m.group(0)


def redact_url_secrets(text: Any) -> str:
    """``text`` with the secrets of every URL in it shown as ``***``.

    In a URL the user part (everything before the last "@" of its authority:
    a user name, a password, a token) is masked whole, and so is the value of
    every path parameter (``/x.csv;jsessionid=...``), query and fragment
    parameter, whatever its name (a one-time ``code``, a ``session``, a
    ``jwt``, a signature): only the scheme, the host and the path stay
    readable. Where a message shows an address without its scheme, the
    values of a query string, of path parameters and of a fragment following
    a name (``x.csv?v=1&sig=...``, ``x.csv?token``, ``x.csv;PHPSESSID=...``,
    ``x.csv#...``) are masked, and so is any lone ``name=value``
    pair whose name marks a secret (``token``, ``key``, ``sig``,
    ``password``, ``pass``, ``pw``, ``session``, ``jwt``, ``code``, names
    built on them, in any letter case).
    """
    out = _URL.sub(_mask_url, str(text))
    out = _QUERY.sub(_mask_query, out)
    out = _LOOSE_PATH_PARAM.sub(_mask_item, out)
    out = _LOOSE_FRAGMENT.sub(_mask_fragment, out)
    return _PAIR.sub(_mask_pair, out)


# the earlier name, kept for callers
redact_url_passwords = redact_url_secrets


class RedactedError(Exception):
    """Stands in for an exception whose text held a secret and whose type cannot be rebuilt from a text."""


def _chain(exc: BaseException) -> list[BaseException]:
    """``exc`` and every exception its causes and contexts lead to, each once."""
    seen: list[BaseException] = []
    todo = [exc]
    while todo:
        e = todo.pop()
        if any(e is s for s in seen):
            continue
        seen.append(e)
        todo.extend(x for x in (e.__cause__, e.__context__) if x is not None)
    return seen


def _texts(exc: BaseException) -> list[str]:
    notes = getattr(exc, "__notes__", None)
    return [str(exc), *(str(n) for n in notes)] if isinstance(notes, list) else [str(exc)]


def _leaks(exc: BaseException) -> bool:
    return any(redact_url_secrets(t) != t for t in _texts(exc))


def _clean_copy(exc: BaseException) -> BaseException:
    """A new exception like ``exc`` (no cause or context yet) whose texts hold no secret."""
    if not _leaks(exc):
        try:
            return copy.copy(exc)
        except Exception:  # noqa: BLE001, S110 - an exception that cannot be copied is rebuilt from its text below
            pass
    text = redact_url_secrets(str(exc))
    new: BaseException
    try:
        new = type(exc)(text)
        if str(new) != text:
            raise TypeError(text)
    except Exception:  # noqa: BLE001 - a type that needs more than a text gets a stand-in naming it
        new = RedactedError(f"{type(exc).__module__}.{type(exc).__qualname__}: {text}")
    notes = getattr(exc, "__notes__", None)
    if isinstance(notes, list):
        new.__notes__ = [redact_url_secrets(n) for n in notes]
    return new


def redact_exception(exc: BaseException) -> BaseException:
    """``exc`` itself when no text of it, its causes or its contexts shows a URL secret; else a clean copy.

    The copy repeats the chain of causes and contexts, each exception with
    its type (where it can be rebuilt from its text), its traceback and its
    text with the secrets masked; the original exceptions are not changed.
    """
    chain = _chain(exc)
    if not any(_leaks(e) for e in chain):
        return exc
    copies = {id(e): _clean_copy(e).with_traceback(e.__traceback__) for e in chain}
    for e in chain:
        new = copies[id(e)]
        new.__cause__ = copies[id(e.__cause__)] if e.__cause__ is not None else None
        new.__context__ = copies[id(e.__context__)] if e.__context__ is not None else None
        new.__suppress_context__ = e.__suppress_context__
    return copies[id(exc)]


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
