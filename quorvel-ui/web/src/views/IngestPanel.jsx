// The index panel: statistics, the ingestion form with its result banner,
// and the two-step reset.
import { useEffect, useLayoutEffect, useRef, useState } from 'preact/hooks';
import { errorText, openDialog } from '../bridge.js';
import { loadIndexStats, resetIndex, runIngest } from '../flows.js';
import { parseExtensions } from '../format.js';
import { indexStats, isIngesting } from '../stores.js';
import { Icon, IconButton } from './IconButton.jsx';

const DOCUMENT_EXTENSIONS = ['pdf', 'md', 'txt', 'html', 'csv', 'xlsx'];

function StatRow({ type, count, total }) {
  const pct = total > 0 ? Math.round((count / total) * 100) : 0;
  return (
    <div class="stat-row">
      <span class="stat-type">{type}</span>
      <div class="stat-bar">
        <div class="stat-fill" style={{ width: pct + '%' }} />
      </div>
      <span class="stat-count">{count}</span>
    </div>
  );
}

// A path longer than its field shows its end (the file or folder name) while
// the field does not have the focus.
function showEnd(field) {
  if (field && field !== document.activeElement) field.scrollLeft = field.scrollWidth;
}

export function IngestPanel() {
  const [path, setPath] = useState('');
  const pathField = useRef(null);
  const [exts, setExts] = useState('');
  const [result, setResult] = useState(null); // {ok, message}
  const [asking, setAsking] = useState(false);
  const ingesting = isIngesting.value;
  const stats = indexStats.value;
  const total = stats?.total_chunks ?? 0;
  const bySource = Array.isArray(stats?.by_source_type) ? stats.by_source_type : [];

  useEffect(() => {
    loadIndexStats();
  }, []);

  useLayoutEffect(() => showEnd(pathField.current), [path, ingesting]);

  const pick = async (directory) => {
    try {
      const chosen = await openDialog(
        directory
          ? { directory: true, multiple: false, title: 'インデックス対象フォルダを選択' }
          : {
              directory: false,
              multiple: false,
              title: 'インデックス対象ファイルを選択',
              filters: [
                { name: 'Documents', extensions: DOCUMENT_EXTENSIONS },
                { name: 'All Files', extensions: ['*'] },
              ],
            },
      );
      if (typeof chosen === 'string') setPath(chosen);
    } catch (err) {
      console.error('Failed to open dialog:', err);
    }
  };

  const run = async () => {
    const p = path.trim();
    if (!p || isIngesting.value) return;
    setResult(null);
    try {
      const r = await runIngest(p, parseExtensions(exts));
      setResult({ ok: true, message: `完了: ${r.files_processed} ファイル / ${r.total_chunks} チャンク` });
    } catch (err) {
      setResult({ ok: false, message: 'エラー: ' + errorText(err) });
    }
  };

  const confirmReset = async () => {
    try {
      await resetIndex();
      setResult({ ok: true, message: 'インデックスをリセットしました' });
    } catch (err) {
      setResult({ ok: false, message: 'リセット失敗: ' + errorText(err) });
    }
    setAsking(false);
  };

  return (
    <div class="ingest-panel">
      <h2 class="panel-title">
        <Icon name="folder" alt="📂" />
        <span>インデックス</span>
      </h2>

      <div class="stats-box">
        <div class="stats-total">
          <span class="stats-label">総チャンク数</span>
          <span class="stats-number">{total}</span>
        </div>
        {bySource.length > 0 && (
          <div class="stats-rows">
            {bySource.map(([type, count]) => (
              <StatRow key={type} type={type} count={count} total={total} />
            ))}
          </div>
        )}
      </div>

      <div class="divider" />

      <div class="ingest-form">
        <label class="field-label" for="ingest-path">
          パス（ファイルまたはディレクトリ）
        </label>
        <div class="path-row">
          <input
            ref={pathField}
            id="ingest-path"
            type="text"
            value={path}
            placeholder="パスを入力またはボタンで選択"
            disabled={ingesting}
            onInput={(e) => setPath(e.currentTarget.value)}
            onBlur={(e) => {
              // After the web view's own handling of the blur, which scrolls
              // the field back to its start.
              const field = e.currentTarget;
              setTimeout(() => showEnd(field), 0);
            }}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !e.isComposing) run();
            }}
          />
          <IconButton class="pick-btn" icon="file" alt="📄" title="ファイルを選択" disabled={ingesting} onClick={() => pick(false)} />
          <IconButton class="pick-btn" icon="folder" alt="📂" title="フォルダを選択" disabled={ingesting} onClick={() => pick(true)} />
        </div>
        <label class="field-label" for="ingest-ext">
          拡張子フィルタ（省略で全種別）
        </label>
        <input
          id="ingest-ext"
          type="text"
          value={exts}
          placeholder="例: md, txt, pdf"
          disabled={ingesting}
          onInput={(e) => setExts(e.currentTarget.value)}
        />
        <button type="button" class="run-btn" disabled={ingesting || path.trim() === ''} onClick={run}>
          {ingesting ? (
            <>
              <span class="spinner">⟳</span>
              <span>処理中...</span>
            </>
          ) : (
            <>
              <Icon name="home" alt="▶" />
              <span>インデックス実行</span>
            </>
          )}
        </button>
      </div>

      {result && (
        <div class={'result-banner ' + (result.ok ? 'success' : 'error')}>
          <span class="mark">{result.ok ? '✓' : '✗'}</span> <span>{result.message}</span>
        </div>
      )}

      <div class="divider" />

      <div class="reset-section">
        {asking ? (
          <div class="reset-confirm">
            <p class="reset-warning">⚠ インデックスを全削除します。よろしいですか？</p>
            <div class="reset-buttons">
              <button type="button" class="danger-btn" onClick={confirmReset}>
                削除する
              </button>
              <button type="button" class="cancel-btn" onClick={() => setAsking(false)}>
                キャンセル
              </button>
            </div>
          </div>
        ) : (
          <button type="button" class="reset-btn" disabled={ingesting || total === 0} onClick={() => setAsking(true)}>
            <Icon name="break" alt="🗑" />
            <span>インデックスをリセット</span>
          </button>
        )}
      </div>
    </div>
  );
}
