#!/usr/bin/env python3
"""What python-docx reads of Word documents, for the Word nodes' comparison over real files.

Reads file names on standard input, one a line, and writes one JSON object a line: the file,
its tables (every table not inside another, in document order, mc:Fallback copies left out;
rows and cells as the nodes find them) with each cell's text as python-docx gives it and
whether the cell is plain (only direct paragraphs whose direct runs hold w:t, w:tab, w:br or
w:cr: what python-docx reads in full), the main part's first text of some length, and for a
paragraph holding w:dir its text.
"""
import json
import sys

import docx
from docx.oxml.ns import qn
from docx.table import _Cell

W = "{http://schemas.openxmlformats.org/wordprocessingml/2006/main}"
FALLBACK = "{http://schemas.openxmlformats.org/markup-compatibility/2006}Fallback"
TEXTS = {W + n for n in ("t", "tab", "br", "cr", "sym", "noBreakHyphen", "ptab", "softHyphen")}


def inside(element, tags, stop):
    node = element.getparent()
    while node is not None and node is not stop:
        if node.tag in tags:
            return True
        node = node.getparent()
    return False


def plain(tc):
    if any(True for _ in tc.iter(W + "tbl")):
        return False
    for node in tc.iter():
        if node.tag == "{http://schemas.openxmlformats.org/markup-compatibility/2006}AlternateContent":
            return False
        if node.tag not in TEXTS:
            continue
        run = node.getparent()
        if run is None or run.tag != W + "r" or node.tag not in {W + "t", W + "tab", W + "br", W + "cr"}:
            if run is not None and run.tag == W + "r":
                return False
            continue  # not a run's own: a setting (tab stops) both leave out
        if node.tag == W + "br" and node.get(W + "type") not in (None, "textWrapping"):
            return False
        p = run.getparent()
        if p is None or p.tag != W + "p" or p.getparent() is not tc:
            return False
    return True


def tables_of(body):
    out = []
    for tbl in body.iter(W + "tbl"):
        if inside(tbl, {W + "tbl", FALLBACK}, None):
            continue
        rows = []
        for tr in tbl.iter(W + "tr"):
            if inside(tr, {W + "tbl"}, tbl) or inside(tr, {FALLBACK}, tbl):
                continue
            cells = []
            for tc in tr.iter(W + "tc"):
                if inside(tc, {W + "tbl"}, tbl) or inside(tc, {FALLBACK}, tbl):
                    continue
                cells.append({"text": _Cell(tc, None).text, "plain": plain(tc)})
            rows.append(cells)
        out.append(rows)
    return out


def main():
    for line in sys.stdin:
        path = line.rstrip("\n")
        if not path:
            continue
        answer = {"file": path}
        try:
            document = docx.Document(path)
            root = document.element
            answer["tables"] = tables_of(root)
            first = ""
            for t in root.iter(W + "t"):
                if t.text and len(t.text.strip()) >= 4 and t.text.strip().isalpha():
                    first = t.text.strip()
                    break
            answer["first_text"] = first
            for p in root.iter(W + "p"):
                if any(True for _ in p.iter(W + "dir")):
                    answer["dir_paragraph"] = "".join(t.text or "" for t in p.iter(W + "t"))
                    break
        except Exception as e:  # python-docx refuses it: nothing to compare with
            answer["error"] = type(e).__name__ + ": " + str(e)
        print(json.dumps(answer, ensure_ascii=False), flush=True)


main()
