// One message: avatar and bubble with the rendered Markdown and the time.
import { bubbleTime } from '../format.js';
import { renderMarkdown } from '../markdown.js';

function Content({ text }) {
  let html;
  try {
    html = renderMarkdown(text);
  } catch {
    return <div class="bubble-content">{text}</div>;
  }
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
