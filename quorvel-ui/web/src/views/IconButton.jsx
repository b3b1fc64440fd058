// A 32 px transparent button showing one of the page's pictograms.
export function Icon({ name, alt }) {
  return <img class="icon" src={`/img/${name}.svg`} alt={alt} />;
}

export function IconButton({ icon, alt, title, active = false, disabled = false, onClick, class: cls = 'icon-btn' }) {
  return (
    <button type="button" class={cls + (active ? ' active' : '')} title={title} disabled={disabled} onClick={onClick}>
      <Icon name={icon} alt={alt} />
    </button>
  );
}
