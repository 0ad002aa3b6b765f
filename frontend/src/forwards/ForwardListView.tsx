import { appIconUrl } from '../frame/appIcon';

export function ForwardListView() {
  return (
    <div className="app">
      <img src={appIconUrl} width={24} height={24} alt="" />
    </div>
  );
}
