// One message: avatar and bubble with the rendered Markdown and the time.
import { useMemo } from 'preact/hooks';
import { bubbleTime } from '../format.js';
import { renderMarkdown } from '../markdown.js';

// The HTML of `text`, or null when it cannot be rendered.
function tryRender(text) {
  try {
    return renderMarkdown(text);
  } catch {
    return null;
  }
}

function Content({ text }) {
  // Every bubble is drawn again whenever the message list changes (each frame
  // of a streamed reply): only a changed text is rendered again.
  const html = useMemo(() => tryRender(text), [text]);
  if (html === null) return <div class="bubble-content">{text}</div>;
  return <div class="bubble-content markdown" dangerouslySetInnerHTML={{ __html: html }} />;
}

export function MessageBubble({ role = 'user', content = '', createdAt = '', streaming = false }) {
  const mine = role === 'user';
  const time = bubbleTime(createdAt);
  return (
    <div class={'message-row ' + (mine ? 'user' : 'assistant')}>
      <div class="avatar">{mine ? '👤' : <img src="/img/icon.png" alt="🤖" />}</div>
      <div class={'bubble' + (streaming ? ' streaming' : '')}>
        <Content text={content} />
        {streaming && <span class="cursor">▊</span>}
        {time !== '' && <div class="bubble-time">{time}</div>}
      </div>
    </div>
  );
}
