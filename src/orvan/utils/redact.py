"""Hiding secrets in texts that go to logs and error messages."""

from __future__ import annotations

import copy
import re
from collections.abc import Callable
from typing import Any
from urllib.parse import unquote

__all__ = [
    "redact_exception",
    "redact_url_passwords",
    "redact_url_secrets",
    "shorten_message",
    "split_url_credentials",
    "url_redactor",
    "url_secret_parts",
]

MASK = "***"

# The start of a URL in running text: a scheme and one or two slashes (a
# path object turns "s3://" into "s3:/").
_URL_HEAD = re.compile(r"\b[A-Za-z][A-Za-z0-9+.\-]*:/{1,2}")
_BLANKS = frozenset(" \t\n\r\f\v")
# what ends a URL's host and path where no query, path parameter or
# fragment follows: a blank or a quote
_URL_STOPS = _BLANKS | frozenset("'\"<>`")
# a path parameter of a URL's path: ";" and a name followed by "="
_PATH_PARAM = re.compile(r";[^;/?#=&\s'\"<>`]*=")
_BRACKETS = {"(": ")", "[": "]", "{": "}", "<": ">"}
_CLOSERS = frozenset(_BRACKETS.values())
_ITEM_SEPARATORS = re.compile(r"([&;#])")

# Outside a URL (a message that shows an address without its scheme,
# "location: x.csv?sig=..."): a query string, a path parameter or a fragment
# right after a name (also after a value already masked), and single
# name=value pairs whose name marks a secret
_NAME = r"[^\s&;=#?'\"<>`()]+"
_LEADS = re.compile(r"[?;#&]")
_LOOSE_START = re.compile(
    r"(?P<query>(?<=[\w.\-/%~])\?(?=[^\s&;=#?.)\]}>]))"
    rf"|(?P<param>(?<=[\w.\-/%~*]);(?={_NAME}=))"
    r"|(?P<fragment>(?<=[\w.\-/%~*=])#(?=[^\s&;#)\]}>]))"
    rf"|(?P<pair>[?&;#])(?=(?P<name>{_NAME})=)"
)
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


def _mask_item(item: str) -> str:
    """One query, parameter or fragment item with its value masked: "name=***", a bare value "***"."""
    if not item:
        return item
    name, eq, value = item.partition("=")
    if not eq:
        return MASK
    return f"{name}={MASK if value else ''}"


def _mask_items(run: str) -> str:
    """Every item of ``run`` masked; the separators between items ("&", ";", "#") stay."""
    parts = _ITEM_SEPARATORS.split(run)
    return "".join(p if i % 2 else _mask_item(p) for i, p in enumerate(parts))


# ---------------------------------------------------------------------------
# Inside a URL
# ---------------------------------------------------------------------------


def _tail_items(tail: str) -> list[tuple[str, str]]:
    """The items of a URL's query, path parameters and fragment (``tail`` starts with "?", ";" or "#"), each with its lead.

    An item runs to the next "&", ";" or "#" (a path parameter also to the
    "?" that starts the query), whatever it holds: quotes, blanks, brackets.
    Where nothing ends it, it runs to the end of the text.
    """
    items = []
    in_params = tail[0] == ";"
    i = 0
    while i < len(tail):
        lead = tail[i]
        if lead in "?#":
            in_params = False
        stops = "&;#?" if in_params else "&;#"
        j = i + 1
        while j < len(tail) and tail[j] not in stops:
            j += 1
        items.append((lead, tail[i + 1 : j]))
        i = j
    return items


# the start of a URL that ends the search for a user part: a scheme and "//"
_URL_START = re.compile(r"\b[A-Za-z][A-Za-z0-9+.\-]*://")
# a host as it stands before the first "/" of an address with no user part:
# a name or a bracketed IPv6 address, with a port of digits
_PLAIN_HOST = re.compile(r"(?:\[[^\]\s]*\]|[^:@\[\]\s'\"<>`]*)(?::[0-9]*)?")


def _user_end(text: str, start: int) -> int:
    """Where the user part of the URL whose scheme ends at ``start`` ends (the index of its "@"); -1 without one.

    The one rule of a user part, wherever one is looked for: it runs to the
    last "@" before the first "/" after the host. The address up to its
    first "/", "?" or "#" holding an "@" ends there; one that is a plain
    host (a name, a bracketed address, a port of digits) has no user part,
    and an "@" further on belongs to the path
    (``https://cdn.example.org/gh/repo@v2/x.csv``). Anything else holds a
    password with an unencoded "/", "?", "#" or blank (``usr:Ab3:/S@host``):
    the user part runs to the first "@" after it, and on to the last "@"
    before the next "/". No "@" beyond the start of the next URL of the text
    counts.
    """
    following = _URL_START.search(text, start)
    limit = following.start() if following is not None else len(text)
    first = next((i for i in range(start, limit) if text[i] in "/?#"), limit)
    at = text.rfind("@", start, first)
    if at != -1:
        return at
    if _PLAIN_HOST.fullmatch(text, start, first):
        return -1
    at = text.find("@", first, limit)
    if at == -1:
        return -1
    after = next((i for i in range(at, limit) if text[i] in "/?#"), limit)
    return text.rfind("@", at, after)


def _url_spans(text: str, start: int) -> tuple[int, int | None, int]:
    """Where the host of the URL whose scheme ends at ``start`` begins, where its query, path parameters or fragment begin (None without), and where it ends.

    The host follows the user part (see :func:`_user_end`), which is taken
    whole, whatever it holds ("/", "?", "#", blanks, quotes, "@" and ":" of a
    password that was not encoded). Where that user part holds a "?" or a
    "#", a query or a fragment may have begun before the "@": all that
    follows it is then taken as the tail. The URL ends at a blank or a quote
    after its path; from a query, a path parameter or a fragment on it runs
    to the end of the text.
    """
    n = len(text)
    at = _user_end(text, start)
    host = at + 1 if at != -1 else start
    if at != -1 and any(c in "?#" for c in text[start:at]):
        return host, host, n
    i = host
    while i < n and text[i] not in _URL_STOPS:
        c = text[i]
        if c in "?#" or (c == ";" and _PATH_PARAM.match(text, i)):
            return host, i, n
        i += 1
    return host, None, i


def _masked_tail(tail: str, whole: bool) -> str:
    """The tail of a URL with every item masked; ``whole`` when it starts without a lead (it follows a user part)."""
    if whole:
        return _mask_items(tail)
    return "".join(lead + _mask_item(item) for lead, item in _tail_items(tail))


def _mask_url(text: str, start: int) -> tuple[str, int]:
    """The URL whose scheme ends at ``start``, from there on, with its secrets masked, and where it ends.

    The user part (a user name, a password, a token) is masked whole; the
    host and the path stay; every query, path-parameter and fragment value
    is masked.
    """
    host, tail, end = _url_spans(text, start)
    shown = MASK + "@" if host > start else ""
    if tail is None:
        return shown + text[host:end], end
    return shown + text[host:tail] + _masked_tail(text[tail:], tail == host and host > start), end


def _url_secret_texts(url: str) -> list[tuple[str, str]]:
    """The texts of ``url`` that hold secrets, as given and as shown: its user part and every item after its path."""
    m = _URL_HEAD.match(url)
    if m is None:
        return []
    host, tail, _ = _url_spans(url, m.end())
    out = []
    if host > m.end():
        out.append((url[m.end() : host], MASK + "@"))
    if tail is not None and tail == host and host > m.end():
        out.append((url[tail:], _mask_items(url[tail:])))
    elif tail is not None:
        out += [(lead + item, lead + _mask_item(item)) for lead, item in _tail_items(url[tail:]) if item]
    return out


def url_secret_parts(url: Any) -> list[str]:
    """What of ``url`` holds secrets, as given: its user part, its query, path-parameter and fragment items (none for a local path)."""
    if not isinstance(url, str):
        return []
    return [given for given, _ in _url_secret_texts(url) if given.strip("?;#&@")]


# ---------------------------------------------------------------------------
# Outside a URL
# ---------------------------------------------------------------------------


def _loose_end(text: str, start: int) -> int:
    """Where a value outside a URL ends: at a blank, or at a bracket that closes one opened before it."""
    opened: list[str] = []
    i = start
    while i < len(text):
        c = text[i]
        if c in _BLANKS:
            break
        if c in _BRACKETS:
            opened.append(_BRACKETS[c])
        elif c in _CLOSERS:
            if not opened:
                break
            if opened[-1] == c:
                opened.pop()
        i += 1
    return i


def _mask_loose(text: str) -> str:
    """``text``, which holds no URL, with the query strings, path parameters, fragments and secret pairs masked."""
    out = []
    pos = 0
    while (candidate := _LEADS.search(text, pos)) is not None:
        lead = candidate.start()
        m = _LOOSE_START.match(text, lead)
        is_pair = m is not None and m.group("pair") is not None
        if m is None or (is_pair and not _is_secret_name(m.group("name"))):
            out.append(text[pos : lead + 1])
            pos = lead + 1
            continue
        end = _loose_end(text, lead + 1)
        if is_pair:  # a lone pair: its value only
            sep = _ITEM_SEPARATORS.search(text, lead + 1, end)
            end = sep.start() if sep is not None else end
        out.append(text[pos : lead + 1] + _mask_items(text[lead + 1 : end]))
        pos = end
    out.append(text[pos:])
    return "".join(out)


def redact_url_secrets(text: Any) -> str:
    """``text`` with the secrets of every URL in it shown as ``***``.

    In a URL the user part (a user name, a password, a token: up to the last
    "@" before the first "/" after the host, so that an "@" of the path is
    none) is masked whole, and so is the value of
    every path parameter (``/x.csv;jsessionid=...``), query and fragment
    parameter, whatever its name (a one-time ``code``, a ``session``, a
    ``jwt``, a signature): only the scheme, the host and the path stay
    readable. Such a value runs to the next "&", ";" or "#" whatever it
    holds (quotes, blanks, brackets), and the last one to the end of the text.
    Where a message shows an address without its scheme, the values of a
    query string, of path parameters and of a fragment following a name
    (``x.csv?v=1&sig=...``, ``x.csv?token``, ``x.csv;PHPSESSID=...``,
    ``x.csv#...``) are masked, and so is any lone ``name=value`` pair whose
    name marks a secret (``token``, ``key``, ``sig``, ``password``, ``pass``,
    ``pw``, ``session``, ``jwt``, ``code``, names built on them, in any
    letter case); such a value runs to a blank, or to a bracket that closes
    one opened before it.
    """
    text = str(text)
    out = []
    pos = 0
    while (m := _URL_HEAD.search(text, pos)) is not None:
        out.append(_mask_loose(text[pos : m.start()]))
        masked, pos = _mask_url(text, m.end())
        out.append(m.group(0) + masked)
    out.append(_mask_loose(text[pos:]))
    return "".join(out)


# the earlier name, kept for callers
redact_url_passwords = redact_url_secrets


def url_redactor(url: Any) -> Callable[[Any], str]:
    """A function like :func:`redact_url_secrets` that also masks the secrets of ``url`` wherever a text repeats them.

    An engine may show the address it was given in pieces, without its
    scheme ("for path x.csv?k=a b'..."): there a value holding a blank would
    end at the blank. The user part and the query, path-parameter and
    fragment items of ``url``, as given, are masked wherever they stand.
    ``url`` that is not a URL (a local path) adds nothing.
    """
    known = sorted(_url_secret_texts(url) if isinstance(url, str) else [], key=lambda p: -len(p[0]))

    def redact(text: Any) -> str:
        out = str(text)
        for given, shown in known:
            out = out.replace(given, shown)
        return redact_url_secrets(out)

    return redact


# An engine's message may repeat a field of the file whole (a 5 MB text that
# does not parse, or a run of NUL bytes): such a run is cut to its start, and
# a message to its first characters, so that logs and errors stay readable.
_QUOTED = re.compile(r"`([^`]*)`")
_UNBROKEN_RUN = re.compile(r"\S{201,}")
_RUN_KEPT = 60
_CUT_MARK = re.compile(r"\u2026 \[\d+ characters( in all)?\]$")
MESSAGE_LIMIT = 1000


def _cut_run(run: str, longest: int) -> str:
    if len(run) <= longest or _CUT_MARK.search(run):
        return run
    return f"{run[:_RUN_KEPT]}\u2026 [{len(run)} characters]"


def shorten_message(text: Any, limit: int = MESSAGE_LIMIT) -> str:
    """``text`` with every quoted run over 80 characters and every unbroken one over 200 cut to its first 60, and cut to ``limit`` characters in all.

    A cut run ends in "… [N characters]", a cut message in "… [N characters
    in all]": the start of a message, where an engine names the fault, stays.
    A text cut once is left as it is.
    """
    out = str(text)
    if len(out) <= 80:
        return out
    out = _QUOTED.sub(lambda m: f"`{_cut_run(m.group(1), 80)}`", out)
    out = _UNBROKEN_RUN.sub(lambda m: _cut_run(m.group(0), 200), out)
    if len(out) > limit and not _CUT_MARK.search(out):
        out = f"{out[:limit]}\u2026 [{len(out)} characters in all]"
    return out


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


def _clean_copy(exc: BaseException, fix: Callable[[str], str]) -> BaseException:
    """A new exception like ``exc`` (no cause or context yet) whose texts are ``fix``-ed."""
    texts = _texts(exc)
    if all(fix(t) == t for t in texts):
        try:
            return copy.copy(exc)
        except Exception:  # noqa: BLE001, S110 - an exception that cannot be copied is rebuilt from its text below
            pass
    text = fix(str(exc))
    new: BaseException
    try:
        new = type(exc)(text)
        if str(new) != text:
            raise TypeError(text)
    except Exception:  # noqa: BLE001 - a type that needs more than a text gets a stand-in naming it
        new = RedactedError(f"{type(exc).__module__}.{type(exc).__qualname__}: {text}")
    notes = getattr(exc, "__notes__", None)
    if isinstance(notes, list):
        new.__notes__ = [fix(str(n)) for n in notes]
    return new


def redact_exception(exc: BaseException, fix: Callable[[Any], str] = redact_url_secrets) -> BaseException:
    """``exc`` itself when ``fix`` changes no text of it, its causes or its contexts; else a clean copy.

    ``fix`` is what a text must go through before it is shown: by default
    :func:`redact_url_secrets`. The copy repeats the chain of causes and
    contexts, each exception with its type (where it can be rebuilt from its
    text), its traceback and its text fixed; the original exceptions are not
    changed.
    """
    chain = _chain(exc)
    if all(fix(t) == t for e in chain for t in _texts(e)):
        return exc
    copies = {id(e): _clean_copy(e, fix).with_traceback(e.__traceback__) for e in chain}
    for e in chain:
        new = copies[id(e)]
        new.__cause__ = copies[id(e.__cause__)] if e.__cause__ is not None else None
        new.__context__ = copies[id(e.__context__)] if e.__context__ is not None else None
        new.__suppress_context__ = e.__suppress_context__
    return copies[id(exc)]


def split_url_credentials(url: str) -> tuple[str, tuple[str, str] | None]:
    """The URL without its user part, and (user, password) when it had one.

    The user part is found as where its secrets are masked (a password may
    hold an unencoded "/", "?", "#" or "@"; an "@" of the path is no user
    part); the user name ends at its first ":".
    """
    m = _URL_HEAD.match(url)
    at = _user_end(url, m.end()) if m is not None and m.group(0).endswith("//") else -1
    if at == -1:
        return url, None
    user, _, password = url[m.end() : at].partition(":")  # type: ignore[union-attr]
    return url[: m.end()] + url[at + 1 :], (unquote(user), unquote(password))  # type: ignore[union-attr]
