"""Reads a workbook with openpyxl and prints its cells as JSON for the tests.

Output: a list of sheets {"name", "rows": [[{"type", "text", "number", "format"}]]},
every row as wide as the sheet. Texts have the "_xHHHH_" escapes of the file
format undone, as a spreadsheet shows them. Fails when openpyxl is missing.
"""
import json
import re
import sys

import openpyxl
import openpyxl.reader.excel
from openpyxl.cell.text import Text
from openpyxl.xml.constants import SHEET_MAIN_NS
from openpyxl.xml.functions import iterparse

ESCAPE = re.compile(r"_x([0-9A-Fa-f]{4})_")


def read_string_table(xml_source):
    """The shared strings as stored. openpyxl's own reader drops every "x005F_",
    which is not the file format's unescaping; main() undoes the escapes once."""
    strings = []
    tag = "{%s}si" % SHEET_MAIN_NS
    for _, node in iterparse(xml_source):
        if node.tag == tag:
            strings.append(Text.from_tree(node).content)
            node.clear()
    return strings


openpyxl.reader.excel.read_string_table = read_string_table


def main():
    book = openpyxl.load_workbook(sys.argv[1])
    sheets = []
    for ws in book.worksheets:
        rows = []
        for row in ws.iter_rows():
            cells = []
            for c in row:
                cell = {"type": c.data_type, "format": c.number_format}
                if isinstance(c.value, str):
                    cell["text"] = ESCAPE.sub(lambda m: chr(int(m.group(1), 16)), c.value)
                elif isinstance(c.value, (int, float)) and not isinstance(c.value, bool):
                    cell["number"] = float(c.value)
                cells.append(cell)
            rows.append(cells)
        sheets.append({"name": ws.title, "rows": rows})
    sys.stdout.buffer.write(json.dumps(sheets, ensure_ascii=False).encode("utf-8"))


main()
