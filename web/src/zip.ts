// Whether an upload is an archive of documents, told from its content as the service tells it.
// An Office file (DOCX, XLSX, PPTX, and OpenDocument files) is a ZIP too, but it is one
// document: an OOXML package names `[Content_Types].xml` among its entries (usually first), an
// OpenDocument file starts with a stored `mimetype` entry. Only the ZIP's headers are read: the
// first local header, then the central directory found from the end record.

const LOCAL = 0x04034b50;
const CENTRAL = 0x02014b50;
const END = 0x06054b50;
const END64 = 0x06064b50;
const LOCATOR64 = 0x07064b50;
const CONTENT_TYPES = '[content_types].xml';
const END_SEARCH = 22 + 0xffff; // the end record and the longest comment

async function view(file: Blob, start: number, end: number): Promise<DataView> {
  return new DataView(await file.slice(start, end).arrayBuffer());
}

// Entry names and the OpenDocument media type are ASCII; anything else never matches.
function text(v: DataView, offset: number, length: number): string {
  let out = '';
  for (let i = offset; i < Math.min(offset + length, v.byteLength); i++) out += String.fromCharCode(v.getUint8(i));
  return out;
}

const u64 = (v: DataView, offset: number) => v.getUint32(offset, true) + v.getUint32(offset + 4, true) * 2 ** 32;

// Where the central directory is and how long, or null when the file has no readable end record.
async function centralDirectory(file: Blob): Promise<{ offset: number; size: number } | null> {
  const tailStart = Math.max(0, file.size - END_SEARCH);
  const tail = await view(file, tailStart, file.size);
  for (let i = tail.byteLength - 22; i >= 0; i--) {
    if (tail.getUint32(i, true) !== END) continue;
    let size = tail.getUint32(i + 12, true);
    let offset = tail.getUint32(i + 16, true);
    if ((size === 0xffffffff || offset === 0xffffffff) && i >= 20 && tail.getUint32(i - 20, true) === LOCATOR64) {
      const at = u64(tail, i - 12);
      const end64 = await view(file, at, at + 56);
      if (end64.byteLength < 56 || end64.getUint32(0, true) !== END64) return null;
      size = u64(end64, 40);
      offset = u64(end64, 48);
    }
    return offset + size <= file.size ? { offset, size } : null;
  }
  return null;
}

// True when `file` is a ZIP archive that is no Office document. A file named .zip that is no
// readable ZIP counts as an archive too, so that the archive job says what is wrong with it.
export async function isArchive(file: File): Promise<boolean> {
  const head = await view(file, 0, 1024);
  const named = /\.zip$/i.test(file.name);
  if (head.byteLength >= 4 && head.getUint32(0, true) === END) return true; // an empty ZIP
  if (head.byteLength < 30 || head.getUint32(0, true) !== LOCAL) return named;
  const nameLength = head.getUint16(26, true);
  const first = text(head, 30, nameLength);
  if (first.toLowerCase() === CONTENT_TYPES) return false;
  if (first === 'mimetype' && head.getUint16(8, true) === 0) {
    const data = 30 + nameLength + head.getUint16(28, true);
    if (text(head, data, 36).startsWith('application/vnd.oasis.opendocument')) return false;
  }
  const directory = await centralDirectory(file);
  if (!directory) return true;
  const entries = await view(file, directory.offset, directory.offset + directory.size);
  for (let at = 0; at + 46 <= entries.byteLength && entries.getUint32(at, true) === CENTRAL; ) {
    const length = entries.getUint16(at + 28, true);
    if (text(entries, at + 46, length).toLowerCase() === CONTENT_TYPES) return false;
    at += 46 + length + entries.getUint16(at + 30, true) + entries.getUint16(at + 32, true);
  }
  return true;
}
